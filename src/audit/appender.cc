#include "audit/appender.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "audit/render.h"
#include "base/log.h"
#include "base/offload.h"
#include "store/file_io.h"

namespace quaylock::audit {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::minutes kFailureLogInterval{1};
constexpr std::string_view kNotWritten = "audit line not written (the change itself is stored): ";

Clock orSteady(Clock now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

AuditFile::AuditFile(std::string path, Clock now)
    : path_(std::move(path)), now_(orSteady(std::move(now))) {}

AuditFile::~AuditFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AuditFile::write(std::string_view text) {
  std::string failure;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) failure = "open " + path_ + ": " + store::errnoText(errno);
  }
  for (size_t done = 0; failure.empty() && done < text.size();) {
    const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failure = "write " + path_ + ": " + store::errnoText(w < 0 ? errno : EIO);
      // Opened afresh for the next line: the file may have been replaced.
      ::close(fd_);
      fd_ = -1;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (failure.empty()) return true;
  const auto now = now_();
  if (!last_failure_log_ || now - *last_failure_log_ >= kFailureLogInterval) {
    last_failure_log_ = now;
    log::line(std::string(kNotWritten) + failure);
  }
  return false;
}

void AuditFile::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

AuditLog::AuditLog(std::string path, Clock now, size_t max_waiting, asio::any_io_executor writer)
    : path_(path == "-" ? std::string() : std::move(path)),
      max_waiting_(max_waiting),
      now_(orSteady(std::move(now))),
      writer_(writer ? std::move(writer) : asio::any_io_executor(blockingPool().get_executor())),
      file_(path_, now_) {}

AuditLog::~AuditLog() {
  base::MutexLock lock(mu_);
  while (draining_) idle_.wait(mu_);
}

bool AuditLog::append(const AuditEntry& entry) {
  // Changes are counted whether or not their lines are kept.
  if (!entry.action.starts_with("signin")) changes_.get(entry.action).add(0);
  if (!enabled() && replica_ == nullptr) return true;
  const Time t = Time::now();
  std::string text = auditLine(entry, t);
  // A reload taken in from etcd is recorded by every instance, and what it
  // brings was recorded in the shared trail by the instance that made it:
  // it stays in this instance's file.
  if (replica_ != nullptr && entry.actor != "etcd") replica_->append(text, t);
  if (!enabled()) return true;
  text.push_back('\n');
  uint64_t dropped = 0;
  {
    base::MutexLock lock(mu_);
    if (waiting_lines_ < max_waiting_) {
      ++waiting_lines_;
      pushLocked({.line = std::move(text)});
      return true;
    }
    ++dropped_;
    const auto now = now_();
    if (last_drop_log_ && now - *last_drop_log_ < kFailureLogInterval) return false;
    last_drop_log_ = now;
    dropped = dropped_;
  }
  log::line(std::string(kNotWritten) + std::to_string(max_waiting_) +
            " lines wait for the disk already (" + std::to_string(dropped) + " dropped so far)");
  return false;
}

asio::awaitable<void> AuditLog::written() {
  bool idle = false;
  {
    base::MutexLock lock(mu_);
    idle = !draining_;
  }
  if (idle) co_return;
  // The waiter is a job of its own: the writer reaches it after every line
  // queued before, and resumes the caller on its own executor.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        base::MutexLock lock(mu_);
        pushLocked({.wake = [held]() mutable {
          auto caller = asio::get_associated_executor(*held);
          asio::post(caller, [held = std::move(held)] { (*held)(); });
        }});
      },
      asio::use_awaitable);
}

void AuditLog::reopen() {
  if (!enabled()) return;
  base::MutexLock lock(mu_);
  pushLocked({.reopen = true});
}

uint64_t AuditLog::dropped() const {
  base::MutexLock lock(mu_);
  return dropped_;
}

void AuditLog::pushLocked(Job job) {
  jobs_.push_back(std::move(job));
  if (draining_) return;
  draining_ = true;
  asio::post(writer_, [this] { drain(); });
}

void AuditLog::drain() {
  mu_.lock();
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!job.line.empty()) --waiting_lines_;
    mu_.unlock();
    if (!job.line.empty()) {
      file_.write(job.line);
    } else if (job.reopen) {
      file_.reopen();
    } else if (job.wake) {
      job.wake();
    }
    mu_.lock();
  }
  draining_ = false;
  // The destructor may go on once the lock is let go: nothing of this is
  // touched after.
  idle_.notify_all();
  mu_.unlock();
}

void recordChange(AuditLog* audit, const AuditEntry& entry) {
  if (audit != nullptr) audit->append(entry);
  log::line("change: " + changeLogText(entry));
}

void recordSignin(AuditLog* audit, const AuditEntry& entry) {
  if (audit != nullptr) audit->append(entry);
  if (entry.action == action::kSignin) {
    log::line("signed in: " + actorForLog(entry.actor) + " from " + entry.source);
  }
}

}  // namespace quaylock::audit
