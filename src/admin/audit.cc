/*
 * Turns audit entries into JSON lines and log texts, appends the lines to a file and a replica,
 * and reads the newest ones back from the file's end. A change enters through recordChange(),
 * which has AuditLog::append() write the JSON line and then logs the same entry as text. append()
 * serves the replica first and takes the mutex for the file only, so that mutex guards the
 * descriptor and the time of the last failure message. The replica pointer is read without it and
 * therefore has to be set before the first append(). Reading needs no AuditLog: lastEntries()
 * passes what readLastLines() finds on to entriesOf().
 */
#include "admin/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "json/read.h"
#include "store/file_io.h"

namespace quaylock::admin {
namespace {

constexpr std::chrono::minutes kFailureLogInterval{1};
// Items of a list shown in a log line; the rest are counted.
constexpr size_t kLogListItems = 10;
// Blocks read from the end of the audit file.
constexpr size_t kTailBlock = 64 * 1024;

// Calls itself for the items of arrays and objects, so the limit on items holds at each depth. An
// array of 13 shows ten items and ", and 3 more"; objects are shown with all their keys. Numbers
// take the default branch and appear as JSON writes them.
void renderForLog(std::string* out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out->append("none");
      break;
    case boost::json::kind::bool_:
      out->append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::string:
      out->append(quote(std::string_view(v.get_string())));
      break;
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      out->push_back('[');
      for (size_t i = 0; i < a.size() && i < kLogListItems; ++i) {
        if (i > 0) out->append(", ");
        renderForLog(out, a[i]);
      }
      if (a.size() > kLogListItems) {
        out->append(", and " + std::to_string(a.size() - kLogListItems) + " more");
      }
      out->push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.get_object()) {
        if (!first) out->append(", ");
        first = false;
        out->append(quote(std::string_view(k)));
        out->append(": ");
        renderForLog(out, item);
      }
      out->push_back('}');
      break;
    }
    default:
      out->append(boost::json::serialize(v));
  }
}

// Null when the side is absent, is not an object or lacks the key; changeLogText() shows all three
// as "none". The pointer leads into `v` and is good only as long as `v` is unchanged.
const boost::json::value* field(const std::optional<boost::json::value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// The actor as a log line shows it: the proxy part quoted.
std::string actorForLog(std::string_view actor) {
  // Cut at the first colon, so a later colon stays inside the quoted part. An actor without a
  // colon, such as "admin", is returned unquoted.
  const size_t colon = actor.find(':');
  if (colon == std::string_view::npos) return std::string(actor);
  return std::string(actor.substr(0, colon + 1)) + quote(actor.substr(colon + 1));
}

}  // namespace

std::string auditTime(Time t) {
  std::string whole = formatRFC3339(Time{t.seconds, 0});  // ...:05Z
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(t.nanos / 1'000'000));
  // The fraction goes in front of the closing "Z". It is cut, not rounded: 999'999'999 ns gives
  // ".999", so the seconds never have to carry.
  whole.insert(whole.size() - 1, millis);
  return whole;
}

void writeInOrder(json::Writer& w, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& [k, v] : value.get_object()) {
        w.key(std::string_view(k));
        writeInOrder(w, v);
      }
      w.endObject();
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const boost::json::value& v : value.get_array()) writeInOrder(w, v);
      w.endArray();
      break;
    default:
      // Objects and arrays are taken apart above, so just scalars get here and the writer's
      // sorting of keys has nothing to act on.
      w.value(value);
  }
}

std::string auditLine(const AuditEntry& entry, Time t) {
  json::Writer w;
  w.beginObject();
  w.key("time").string(auditTime(t));
  w.key("actor").string(entry.actor);
  w.key("source").string(entry.source);
  w.key("action").string(entry.action);
  if (!entry.proxy.empty()) w.key("proxy").string(entry.proxy);
  // An absent side leaves its key out, while a side holding a JSON null is written as
  // "before":null. Callers use the second form to say that nothing was there.
  if (entry.before) {
    w.key("before");
    writeInOrder(w, *entry.before);
  }
  if (entry.after) {
    w.key("after");
    writeInOrder(w, *entry.after);
  }
  if (!entry.result.empty()) w.key("result").string(entry.result);
  if (entry.count > 0) w.key("count").number(entry.count);
  w.endObject();
  return w.take();
}

std::string changeLogText(const AuditEntry& entry) {
  std::string out = entry.action + " by " + actorForLog(entry.actor);
  if (!entry.source.empty()) out += " from " + entry.source;
  if (!entry.proxy.empty()) out += ", proxy " + quote(entry.proxy);
  // The keys of both sides, in the order they first appear.
  std::vector<std::string> keys;
  for (const auto* side : {&entry.before, &entry.after}) {
    // An absent side must be skipped before it is dereferenced; a side that is no object has no
    // keys to give.
    if (!*side || !(*side)->is_object()) continue;
    for (const auto& [k, v] : (*side)->get_object()) {
      if (std::find(keys.begin(), keys.end(), std::string_view(k)) == keys.end()) {
        keys.emplace_back(k);
      }
    }
  }
  // One side that is present but not an object, a JSON null included, is enough to show both sides
  // whole. Key by key is for entries whose present sides are all objects.
  const bool whole =
      (entry.before && !entry.before->is_object()) || (entry.after && !entry.after->is_object());
  std::string changes;
  if (whole) {
    // A rule added or removed: one side is null, the other the rule.
    renderForLog(&changes, entry.before.value_or(nullptr));
    changes += " -> ";
    renderForLog(&changes, entry.after.value_or(nullptr));
  } else {
    // Values are not compared, so a key with the same value on both sides is listed too, as in "x:
    // 1 -> 1".
    for (const std::string& k : keys) {
      if (!changes.empty()) changes += "; ";
      changes += k + ": ";
      const boost::json::value* b = field(entry.before, k);
      const boost::json::value* a = field(entry.after, k);
      renderForLog(&changes, b ? *b : boost::json::value(nullptr));
      changes += " -> ";
      renderForLog(&changes, a ? *a : boost::json::value(nullptr));
    }
  }
  if (!changes.empty()) out += ": " + changes;
  if (!entry.result.empty()) out += " (" + entry.result + ")";
  return out;
}

AuditLog::AuditLog(std::string path, Clock now)
    : path_(path == "-" ? std::string() : std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The result speaks of the file alone: true when the file is off, whatever becomes of the
// replica's copy.
bool AuditLog::append(const AuditEntry& entry) {
  // Changes are counted whether or not their lines are kept.
  if (!entry.action.starts_with("signin")) changes_.get(entry.action).add(0);
  // With neither file nor replica the line is not even built.
  if (!enabled() && replica_ == nullptr) return true;
  // Taken once, so that the time inside the line and the time given to the replica are the same.
  const Time t = Time::now();
  std::string text = auditLine(entry, t);
  // A reload taken in from etcd is recorded by every instance, and what it
  // brings was recorded in the shared trail by the instance that made it:
  // it stays in this instance's file.
  if (replica_ != nullptr && entry.actor != "etcd") replica_->append(text, t);
  if (!enabled()) return true;
  text.push_back('\n');
  // Held for the whole line: a write may take several calls, and another thread's line must not
  // land between them.
  base::MutexLock lock(mu_);
  return writeLocked(text);
}

bool AuditLog::writeLocked(std::string_view text) {
  std::string failure;
  if (fd_ < 0) {
    // O_APPEND puts each write at the file's current end, even if something else has added to it.
    // The mode counts only when the file is created; an existing file keeps its own.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) failure = "open " + path_ + ": " + store::errnoText(errno);
  }
  // write() may take only part of the text. If 200 of 300 bytes are taken, the next round offers
  // the remaining 100. A failed open leaves `failure` set, and the loop is not entered.
  for (size_t done = 0; failure.empty() && done < text.size();) {
    const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it. The message is made before close(),
      // which may change errno.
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
  // The first failure is logged at once, as no time is stored yet. Later ones within the interval
  // only return false, and they do not move the stored time, so a lasting failure is still logged
  // again after a minute.
  if (!last_failure_log_ || now - *last_failure_log_ >= kFailureLogInterval) {
    last_failure_log_ = now;
    log::line("audit line not written (the change itself is stored): " + failure);
  }
  return false;
}

void AuditLog::reopen() {
  // Waits for a line being written, so that the descriptor is not closed in the middle of it.
  base::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void recordChange(AuditLog* audit, const AuditEntry& entry) {
  if (audit != nullptr) audit->append(entry);
  // Logged whatever append() returned, so a change whose audit line failed still leaves a trace
  // here.
  log::line("change: " + changeLogText(entry));
}

void recordSignin(AuditLog* audit, const AuditEntry& entry) {
  if (audit != nullptr) audit->append(entry);
  if (entry.action == action::kSignin) {
    log::line("signed in: " + actorForLog(entry.actor) + " from " + entry.source);
  }
}

// Reads blocks backwards, puts each in front of `pending` and cuts whole lines off its end until
// `limit` is reached or the file's start is. A limit of 0 reads nothing.
Result<Tail> readLastLines(const std::string& path, size_t limit) {
  Tail tail;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return tail;
    return fail("open " + path + ": " + store::errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("stat " + path + ": " + store::errnoText(err));
  }
  auto take_line = [&](std::string_view line) {
    // Drops the rest of a CRLF ending; a line of nothing but "\r" thus counts as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) tail.lines.emplace_back(line);
  };
  // The bytes from `start` on that are not yet cut into lines: the end of
  // the line the blocks read so far begin in the middle of.
  std::string pending;
  // The size is fixed here, so lines appended during the read are not seen.
  off_t start = st.st_size;
  std::string error;
  while (tail.lines.size() < limit && start > 0) {
    // The block nearest the file's start is the short one: 150,000 bytes are read as 65,536,
    // 65,536 and 18,928.
    const size_t block = static_cast<size_t>(std::min<off_t>(start, kTailBlock));
    start -= static_cast<off_t>(block);
    std::string chunk(block, '\0');
    for (size_t got = 0; got < block;) {
      const ssize_t r = ::pread(fd, chunk.data() + got, block - got, start + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // End of file before the block is full means the file has shrunk since fstat(); that too
        // is reported as EIO.
        error = "read " + path + ": " + store::errnoText(r < 0 ? errno : EIO);
        break;
      }
      got += static_cast<size_t>(r);
    }
    if (!error.empty()) break;
    tail.bytes_read += block;
    pending.insert(0, chunk);
    // What follows a newline is a whole line.
    for (size_t nl; tail.lines.size() < limit && (nl = pending.rfind('\n')) != std::string::npos;) {
      // For "a\nb\n" the first cut yields an empty text, which is passed over, the second yields
      // "b", and "a" stays in `pending` until an earlier block or the file's start completes it.
      // The line is copied before resize() cuts it off.
      take_line(std::string_view(pending).substr(nl + 1));
      pending.resize(nl);
    }
  }
  // The file's first line has no newline before it.
  if (error.empty() && start == 0 && tail.lines.size() < limit) take_line(pending);
  ::close(fd);
  // Lines gathered before the error are dropped with it; the caller gets no partial result.
  if (!error.empty()) return fail(error);
  return tail;
}

Result<std::vector<boost::json::value>> lastEntries(const std::string& path, size_t limit) {
  // The limit counts lines before they are parsed, so passed-over lines make the result shorter
  // and are not made up for with older ones.
  Result<Tail> tail = readLastLines(path, limit);
  if (!tail) return std::unexpected(tail.error());
  return entriesOf(tail->lines);
}

std::vector<boost::json::value> entriesOf(const std::vector<std::string>& lines) {
  std::vector<boost::json::value> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    Result<boost::json::value> v = json::parseFirst(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quaylock::admin
