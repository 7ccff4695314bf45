/*
 * Checks the book of pending requests: who may ask, how many are kept, when they lapse, and how
 * the note that comes with one is cleaned. `ask` makes or refuses a request, while `adopt` and
 * `adoptAll` take in those of other instances, and both kinds count towards the same bounds. The
 * `sharing` callbacks report the requests this book makes and those it drops for want of room.
 * Calls that depend on time are given it, so an hour or a day goes by without waiting.
 */
#include "requests/book.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock::requests {
namespace {

constexpr Time kStart{1'800'000'000, 0};

// `later` may be negative, for requests made before the start.
Time at(int64_t later) { return Time{kStart.seconds + later, 0}; }

using Asked = Book::Asked;

TEST(BookTest, OnePendingRequestPerAddressAndProxy) {
  Book book;
  const Book::AskResult first = book.ask("web", "198.51.100.7", "hi", kStart);
  ASSERT_EQ(first.outcome, Asked::kCreated);
  EXPECT_EQ(first.request.id.size(), 16u);
  // A repeat while the first is pending is neither stored nor replaces its note. Another proxy or
  // another address makes a request of its own, so three are pending after four asks.
  EXPECT_EQ(book.ask("web", "198.51.100.7", "again", at(1)).outcome, Asked::kAlreadyAsked);
  EXPECT_EQ(book.ask("db", "198.51.100.7", "", at(2)).outcome, Asked::kCreated);
  EXPECT_EQ(book.ask("web", "198.51.100.8", "", at(3)).outcome, Asked::kCreated);
  const std::vector<PendingRequest> pending = book.pending(at(4));
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].note, "hi");  // the repeat changed nothing
  EXPECT_EQ(book.find(first.request.id, at(4))->address, "198.51.100.7");
  EXPECT_TRUE(book.remove(first.request.id));
  // `remove` returns true only when the id was held, so a second call is harmless but returns
  // false.
  EXPECT_FALSE(book.remove(first.request.id));
  EXPECT_FALSE(book.find(first.request.id, at(5)).has_value());
  // Answered, it may be asked again.
  EXPECT_EQ(book.ask("web", "198.51.100.7", "", at(6)).outcome, Asked::kCreated);
}

TEST(BookTest, AFewAsksPerAddressAnHourIPv6ByItsSlash64) {
  Book book;
  for (size_t i = 0; i < kAsksPerHour; ++i) {
    // Each on another rule, so that none is a repeat; the other half of the
    // /64 counts as the same asker.
    const std::string address = i % 2 == 0 ? "2001:db8:1:2::1" : "2001:db8:1:2:ffff::9";
    ASSERT_EQ(book.ask("rule" + std::to_string(i), address, "", at(int64_t(i))).outcome,
              Asked::kCreated)
        << i;
  }
  // This address is new, but its first 64 bits are those of the earlier asks, whose count is full.
  // The next one differs within those bits and starts a count of its own.
  EXPECT_EQ(book.ask("other", "2001:db8:1:2::77", "", at(10)).outcome, Asked::kTooMany);
  EXPECT_EQ(book.ask("other", "2001:db8:1:3::1", "", at(10)).outcome, Asked::kCreated);
  // An hour after the first ask, one more is allowed.
  EXPECT_EQ(book.ask("other", "2001:db8:1:2::77", "", at(3599)).outcome, Asked::kTooMany);
  // The first ask, at 0, leaves the window at exactly 3600 seconds, which frees one place. The
  // asks refused at 10 and 3599 were not counted, or the window would still be full.
  EXPECT_EQ(book.ask("other", "2001:db8:1:2::77", "", at(3600)).outcome, Asked::kCreated);
}

TEST(BookTest, TheOldestOfARuleMakesRoomAndIsCounted) {
  Book book;
  std::string first_id;
  // Each ask comes from another address, so the bound per rule is reached without meeting the one
  // on asks per address.
  for (size_t i = 0; i < kPendingPerRule; ++i) {
    const Book::AskResult r =
        book.ask("web", "10.0." + std::to_string(i) + ".1", "", at(int64_t(i)));
    ASSERT_EQ(r.outcome, Asked::kCreated);
    if (i == 0) first_id = r.request.id;
  }
  ASSERT_EQ(book.ask("db", "10.9.9.9", "", at(60)).outcome, Asked::kCreated);
  EXPECT_EQ(book.dropped(), 0u);
  // A full rule does not refuse the newcomer: its oldest request, made at 0, goes instead, and
  // `dropped` rises to 1.
  ASSERT_EQ(book.ask("web", "10.1.0.1", "", at(61)).outcome, Asked::kCreated);
  EXPECT_EQ(book.dropped(), 1u);
  EXPECT_FALSE(book.find(first_id, at(62)).has_value());
  const std::vector<PendingRequest> pending = book.pending(at(62));
  // The full count of "web" plus the one of "db", which took no place from it.
  EXPECT_EQ(pending.size(), kPendingPerRule + 1);
  EXPECT_EQ(pending.front().address, "10.0.1.1");  // another rule's stays
}

TEST(BookTest, RequestsExpireAfterADay) {
  Book book;
  const std::string id = book.ask("web", "192.0.2.1", "", kStart).request.id;
  // A request is held for the seconds 0 to lifetime - 1 and is gone at the lifetime itself, judged
  // by the time passed in, with no call to clean up.
  EXPECT_TRUE(book.find(id, at(kRequestLifetime.count() - 1)).has_value());
  EXPECT_FALSE(book.find(id, at(kRequestLifetime.count())).has_value());
  EXPECT_TRUE(book.pending(at(kRequestLifetime.count())).empty());
  // Gone, the address may ask again.
  EXPECT_EQ(book.ask("web", "192.0.2.1", "", at(kRequestLifetime.count())).outcome,
            Asked::kCreated);
}

// Builds a request as if read from another instance, with an empty note; a test that looks at the
// revision passes its own.
PendingRequest asked(std::string id, std::string proxy, std::string address, Time time,
                     int64_t revision = 7) {
  return {std::move(id), std::move(proxy), std::move(address), "", time, revision};
}

TEST(BookTest, RequestsOfOtherInstancesCountTowardsTheBounds) {
  Book book;
  std::vector<std::string> shared;
  // Called for requests made by `ask` here, not for adopted ones: after all the calls to `adopt`,
  // `shared` holds only the one id. Reporting adopted ones would send them back to where they came
  // from.
  book.sharing.made = [&](const PendingRequest& p) { shared.push_back(p.id); };
  book.adopt(asked("00000000000000a1", "web", "198.51.100.7", at(10)), at(20));
  // One pending per address and rule, whoever took it in.
  EXPECT_EQ(book.ask("web", "198.51.100.7", "", at(30)).outcome, Asked::kAlreadyAsked);
  // Asks of the hour elsewhere count; one older than the hour does not.
  book.adopt(asked("00000000000000a0", "old", "198.51.100.7", at(-3600)), at(20));
  // Fills the hour to one short of its bound: one adopted above and `kAsksPerHour - 2` here. The
  // repeat and the request from before the hour do not count, so the ask for "db" is the last
  // allowed.
  for (size_t i = 2; i < kAsksPerHour; ++i) {
    book.adopt(asked("00000000000000b" + std::to_string(i), "r" + std::to_string(i), "198.51.100.7",
                     at(11)),
               at(20));
  }
  const Book::AskResult last = book.ask("db", "198.51.100.7", "", at(30));
  ASSERT_EQ(last.outcome, Asked::kCreated);
  EXPECT_EQ(shared, std::vector<std::string>{last.request.id});
  EXPECT_EQ(book.ask("db2", "198.51.100.7", "", at(31)).outcome, Asked::kTooMany);
  // Heard back, a known request takes its revision and counts no new ask;
  // a day old, one is not taken in.
  book.adopt(asked(last.request.id, "db", "198.51.100.7", at(30), 42), at(32));
  EXPECT_EQ(book.find(last.request.id, at(32))->revision, 42);
  book.adopt(asked("00000000000000c0", "web", "198.51.100.9", at(-kRequestLifetime.count())),
             at(32));
  EXPECT_FALSE(book.find("00000000000000c0", at(32)));
  // Oldest first, wherever they were made.
  const std::vector<PendingRequest> pending = book.pending(at(32));
  // Two adopted first, `kAsksPerHour - 2` from the loop and one asked here. The request too old
  // for the hour's count is still pending, since requests live for a day.
  ASSERT_EQ(pending.size(), kAsksPerHour + 1);
  EXPECT_EQ(pending.front().id, "00000000000000a0");
  EXPECT_EQ(pending.back().id, last.request.id);
  // Read afresh: what etcd no longer holds is gone here too.
  book.adoptAll({asked("00000000000000a1", "web", "198.51.100.7", at(10))}, at(33));
  ASSERT_EQ(book.pending(at(33)).size(), 1u);
  EXPECT_EQ(book.pending(at(33)).front().id, "00000000000000a1");
}

TEST(BookTest, TheRequestDroppedForTheCapIsShared) {
  Book book;
  std::vector<std::string> dropped;
  book.sharing.dropped = [&](const PendingRequest& p) { dropped.push_back(p.id); };
  std::string first;
  // Runs once more than the cap, so exactly one request is dropped, the first.
  for (size_t i = 0; i <= kPendingPerRule; ++i) {
    const Book::AskResult r =
        book.ask("web", "198.51.100." + std::to_string(i), "", at(static_cast<int64_t>(i)));
    ASSERT_EQ(r.outcome, Asked::kCreated);
    if (i == 0) first = r.request.id;
  }
  EXPECT_EQ(dropped, std::vector<std::string>{first});
}

TEST(NoteTest, TrimmedPlainTextOfAtMost200Characters) {
  struct Case {
    std::string in;
    const char* out;  // null: refused with `error`
    const char* error;
  };
  // With both `out` and `error` null, the note must be accepted but its text is not compared. The
  // bytes c2 85 are one character in UTF-8, U+0085, a control character above ASCII; ff and fe
  // cannot occur in UTF-8 at all.
  const Case cases[] = {
      {"  Ann from accounts  ", "Ann from accounts", nullptr},
      {"", "", nullptr},
      {std::string(200, 'x'), nullptr, nullptr},
      {std::string(201, 'x'), nullptr, "note: at most 200 characters"},
      {"tab\there", nullptr, "note: control characters are not allowed"},
      {"line\nbreak", nullptr, "note: control characters are not allowed"},
      {"del\x7f", nullptr, "note: control characters are not allowed"},
      {"c1\xc2\x85inside", nullptr, "note: control characters are not allowed"},
      {"\xff\xfe", nullptr, "note: not UTF-8 text"},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = cleanNote(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      if (c.out != nullptr) {
        EXPECT_EQ(*got, c.out);
      }
    }
  }
  // 200 characters, not bytes.
  std::string accents;
  // Each of these letters takes two bytes, so 400 bytes pass as 200 characters, and one letter
  // more is refused.
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  EXPECT_TRUE(cleanNote(accents).has_value());
  EXPECT_FALSE(cleanNote(accents + "\xc3\xa9").has_value());
}

}  // namespace
}  // namespace quaylock::requests
