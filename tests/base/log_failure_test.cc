/*
 * Runs small coroutines in the background with logFailure as their completion handler and compares
 * what reaches stderr. A helper spawns one, drains the io_context and returns the captured text;
 * the test feeds it four outcomes.
 */
#include "base/log_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>

namespace quaylock::base {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine, so the exception escapes from the
  // running body and not from the call to throws().
  co_return;
}
asio::awaitable<void> ends() { co_return; }
asio::awaitable<Status> fails() { co_return fail("no member answered"); }
asio::awaitable<Result<int>> answers() { co_return 7; }

// What the log says once `work` ran to its end in the background.
template <class T>
std::string loggedAfter(asio::awaitable<T> work) {
  asio::io_context ioc;
  ::testing::internal::CaptureStderr();
  asio::co_spawn(ioc, std::move(work), logFailure("etcd: the watch"));
  // Returns once no work is left, so the handler has run before the capture ends.
  ioc.run();
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogFailure, EscapedExceptionsAndFailuresAreLoggedSuccessesAreNot) {
  using ::testing::EndsWith;
  EXPECT_THAT(loggedAfter(throws()), EndsWith(" etcd: the watch failed: exception: boom\n"));
  EXPECT_THAT(loggedAfter(fails()), EndsWith(" etcd: the watch failed: no member answered\n"));
  EXPECT_EQ(loggedAfter(ends()), "");
  EXPECT_EQ(loggedAfter(answers()), "");
}

}  // namespace
}  // namespace quaylock::base
