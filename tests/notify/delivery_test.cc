/*
 * Checks the timed queue of deliveries, the verdict on a send, the pauses between tries, the
 * parsing of the target list and the counter of refusals. Time is handed in instead of waited for:
 * the queue tests read the clock once as `t0` and pass offsets of it to `take`, and the counter
 * gets bare minute numbers. The target tests compare both the URL kept for sending and the form
 * shown to people.
 */
#include "notify/delivery.h"

#include <gtest/gtest.h>

#include "base/events.h"
#include "notify/targets.h"

namespace quaylock::notify {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The number travels as the event's address, by which the tests tell which delivery `take` gave
// out.
Delivery numbered(int n, Clock::time_point due) {
  auto event = std::make_shared<events::Event>();
  event->address = std::to_string(n);
  return {.event = event, .due = due};
}

TEST(DeliveryQueue, AFullQueueDropsTheOldest) {
  const Clock::time_point t0 = Clock::now();
  DeliveryQueue q(2);
  EXPECT_EQ(q.push(numbered(1, t0)), 0u);
  EXPECT_EQ(q.push(numbered(2, t0)), 0u);
  // `push` returns how many deliveries it dropped: with room for two, the third puts out number 1
  // and returns 1.
  EXPECT_EQ(q.push(numbered(3, t0)), 1u);
  std::optional<Clock::time_point> next;
  EXPECT_EQ(q.take(t0, &next)->event->address, "2");
  EXPECT_EQ(q.take(t0, &next)->event->address, "3");
  EXPECT_FALSE(q.take(t0, &next));
  EXPECT_FALSE(next);
}

TEST(DeliveryQueue, ADeliveryWaitsForItsTimeAndTheFirstDueGoesFirst) {
  const Clock::time_point t0 = Clock::now();
  DeliveryQueue q(10);
  // Pushed in the reverse of their due order, so a queue that went by arrival would fail.
  q.push(numbered(1, t0 + seconds(4)));
  q.push(numbered(2, t0 + seconds(1)));
  std::optional<Clock::time_point> next;
  // Neither is due at `t0`, so `take` gives nothing and sets `next` to the earlier due time, one
  // second on.
  EXPECT_FALSE(q.take(t0, &next));
  EXPECT_EQ(next, t0 + seconds(1));
  EXPECT_EQ(q.take(t0 + seconds(5), &next)->event->address, "2");
  EXPECT_EQ(q.take(t0 + seconds(5), &next)->event->address, "1");
  q.push(numbered(3, t0));
  EXPECT_EQ(q.clear(), 1u);
}

TEST(Retry, FiveHundredsTooManyRequestsAndNoAnswerAreTriedAgainTheRestNot) {
  // Status 0 with `answered` false is a send that got no answer. A redirect such as 301 fails for
  // good, as 400 does.
  const struct {
    long status;
    bool answered;
    Verdict verdict;
  } cases[] = {
      {200, true, Verdict::kSent},   {204, true, Verdict::kSent},   {429, true, Verdict::kRetry},
      {500, true, Verdict::kRetry},  {503, true, Verdict::kRetry},  {0, false, Verdict::kRetry},
      {400, true, Verdict::kFailed}, {404, true, Verdict::kFailed}, {301, true, Verdict::kFailed},
      {101, true, Verdict::kFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.status, c.answered), c.verdict) << c.status;
}

TEST(Retry, PausesOneFourAndSixteenSecondsThenGivesUp) {
  const std::vector<milliseconds> delays = {seconds(1), seconds(4), seconds(16)};
  // Tries count from 1, so try n pauses for `delays[n - 1]`. Both 0 and 4 fall outside the three
  // entries and give no pause.
  EXPECT_EQ(retryDelay(delays, 1), seconds(1));
  EXPECT_EQ(retryDelay(delays, 2), seconds(4));
  EXPECT_EQ(retryDelay(delays, 3), seconds(16));
  EXPECT_FALSE(retryDelay(delays, 4));
  EXPECT_FALSE(retryDelay(delays, 0));
}

TEST(Targets, EachUrlNamesItsFormAndIsShownWithoutWhatMayBeSecret) {
  // Commas and blanks both separate entries, and those at the ends add none.
  Result<std::vector<Target>> t = parseTargets(
      " https://hooks.example.net/in/T0/secret,ntfy+https://ntfy.example:8443/topic  "
      "chat+http://user:pw@127.0.0.1:9000/hook?token=x");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].form, Form::kJson);
  EXPECT_EQ((*t)[0].url, "https://hooks.example.net/in/T0/secret");
  EXPECT_EQ((*t)[0].shown, "https://hooks.example.net/…");
  EXPECT_EQ((*t)[1].form, Form::kNtfy);
  EXPECT_EQ((*t)[1].url, "https://ntfy.example:8443/topic");
  EXPECT_EQ((*t)[1].shown, "https://ntfy.example:8443/…");
  EXPECT_EQ((*t)[2].form, Form::kChat);
  EXPECT_EQ((*t)[2].url, "http://user:pw@127.0.0.1:9000/hook?token=x");
  // Login, path and query are left out of `shown`, while scheme, host and port stay; `url` keeps
  // them all.
  EXPECT_EQ((*t)[2].shown, "http://127.0.0.1:9000/…");
  EXPECT_TRUE(parseTargets("")->empty());
  EXPECT_TRUE(parseTargets(" , ")->empty());
}

TEST(Targets, ABadEntryIsNamedWithoutItsSecrets) {
  const struct {
    const char* list;
    const char* error;
  } cases[] = {
      {"ftp://h/x", "entry 1 (ftp://h/…) is not an http:// or https:// URL"},
      {"https://ok.example/a slack+https://u:pw@h/x",
       "entry 2 (https://h/…): slack+ is not a form of body (ntfy+ and chat+ are; a plain URL "
       "gets JSON)"},
      {"hooks.example.net/x", "entry 1 ((not a URL)) is not an http:// or https:// URL"},
      {"ntfy+", "entry 1 ((not a URL)) is not an http:// or https:// URL"},
  };
  // Entries count from 1, good ones included, which is why the second list blames entry 2.
  for (const auto& c : cases) {
    Result<std::vector<Target>> t = parseTargets(c.list);
    ASSERT_FALSE(t) << c.list;
    EXPECT_EQ(t.error().message, c.error);
    EXPECT_EQ(t.error().message.find("pw"), std::string::npos);
  }
}

// A proxy refused at the threshold raises one event a spell: not again the
// next minute while it goes on, again after a quiet minute.
TEST(RefusalCounter, OneEventASpellOfRefusals) {
  events::RefusalCounter c;
  EXPECT_FALSE(c.count("web", 10, 3));
  EXPECT_FALSE(c.count("web", 10, 3));
  EXPECT_TRUE(c.count("web", 10, 3));
  EXPECT_FALSE(c.count("web", 10, 3));
  EXPECT_FALSE(c.count("api", 10, 3));  // counted apart
  // Minute 11 reaches the threshold too, but minute 10 did so just before, so the spell goes on
  // without a new event.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.count("web", 11, 3));
  EXPECT_FALSE(c.count("web", 12, 3));  // below the threshold in minute 12
  EXPECT_FALSE(c.count("web", 13, 3));
  EXPECT_FALSE(c.count("web", 13, 3));
  EXPECT_TRUE(c.count("web", 13, 3));
}

}  // namespace
}  // namespace quaylock::notify
