/*
 * Checks what a notification looks like when sent: one sample event is rendered in each form and
 * its body, headers and signature are compared, then the sentences for other kinds of event are
 * compared word for word. The last two arguments of render are the console link and the signing
 * secret; an empty one leaves out the part that depends on it.
 */
#include "notify/body.h"

#include <gtest/gtest.h>

#include <string>

namespace quaylock::notify {
namespace {

// The two times are a day apart: 1798988400 seconds is 2027-01-03T15:00:00Z, and the entry expires
// at the same hour on the 4th. The true after "3" makes count a bare number in JSON, 3 rather than
// "3".
events::Event added() {
  return {.kind = events::Kind::kAddressAdded,
          .proxy = "web",
          .address = "203.0.113.7",
          .time = {.seconds = 1798988400},
          .fields = {{"expires_at", "2027-01-04T15:00:00Z"}, {"count", "3", true}}};
}

// Names must match exactly, case included. A missing header gives a marker and not "", so it can
// be told from an empty value.
std::string header(const Request& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(none)";
}

// RFC 4231, test case 2.
TEST(Signature, IsHexHmacSha256OfTheBody) {
  // The result is bare hex; the "sha256=" prefix appears only in the header.
  EXPECT_EQ(signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Render, JsonCarriesTheEventItsFieldsAndTheConsoleLink) {
  const Request r = render(added(), Form::kJson, "https://gate.example.net", "");
  // The event's own fields follow the fixed keys in the order they were given, and expires_at also
  // ends the sentence in text.
  EXPECT_EQ(r.body,
            R"({"kind":"address.added","proxy":"web","address":"203.0.113.7",)"
            R"("time":"2027-01-03T15:00:00Z","text":"Self-service added 203.0.113.7 to web, )"
            R"(until 2027-01-04T15:00:00Z.","console":"https://gate.example.net",)"
            R"("expires_at":"2027-01-04T15:00:00Z","count":3})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "X-Quaylock-Signature"), "(none)");
  // Without CONSOLE_URL there is no link at all.
  EXPECT_EQ(render(added(), Form::kJson, "", "").body.find("console"), std::string::npos);
}

TEST(Render, NtfyIsTheSentenceWithATitleAndChatTheSentenceUnderBothKeys) {
  // The body is just the sentence, so the kind and the link travel in headers instead.
  const Request ntfy = render(added(), Form::kNtfy, "", "");
  EXPECT_EQ(ntfy.body, "Self-service added 203.0.113.7 to web, until 2027-01-04T15:00:00Z.");
  EXPECT_EQ(header(ntfy, "Title"), "quaylock: address added");
  EXPECT_EQ(header(ntfy, "Tags"), "address.added");
  EXPECT_EQ(header(ntfy, "Click"), "(none)");
  EXPECT_EQ(header(render(added(), Form::kNtfy, "https://g.example", ""), "Click"),
            "https://g.example");

  const Request chat = render(added(), Form::kChat, "", "");
  const std::string text = "Self-service added 203.0.113.7 to web, until 2027-01-04T15:00:00Z.";
  // The sentence can be pasted in as it is because it holds no character that JSON escapes.
  EXPECT_EQ(chat.body, R"({"text":")" + text + R"(","content":")" + text + R"("})");
}

TEST(Render, EachFormIsSignedOverItsExactBody) {
  for (Form form : {Form::kJson, Form::kNtfy, Form::kChat}) {
    const Request r = render(added(), form, "", "s3cret");
    // Signing the body of the finished request makes this fail if the body changes after it was
    // signed.
    EXPECT_EQ(header(r, "X-Quaylock-Signature"), "sha256=" + signature("s3cret", r.body));
  }
}

// Every kind has a sentence of its own and a title; the access-request kinds
// too, though nothing raises them yet.
TEST(Sentence, EveryKindSaysWhatHappened) {
  // Fields fill slots in the sentence: "by" gives "approved by ann", "previous" the replaced
  // address, "cause" the part in parentheses. The number mark on threshold changes nothing here,
  // as the value is used as text. An added address is not in the table; the Render tests cover its
  // sentence.
  const struct {
    events::Event event;
    std::string text;
  } cases[] = {
      {{.kind = events::Kind::kAccessRequested,
        .proxy = "web",
        .address = "203.0.113.7",
        .fields = {{"note", "it's Ann"}}},
       "203.0.113.7 asked for access to web, writing: it's Ann"},
      {{.kind = events::Kind::kRequestApproved,
        .proxy = "web",
        .address = "203.0.113.7",
        .fields = {{"by", "ann"}}},
       "The request of 203.0.113.7 for access to web was approved by ann."},
      {{.kind = events::Kind::kRequestRefused, .proxy = "web", .address = "203.0.113.7"},
       "The request of 203.0.113.7 for access to web was refused."},
      {{.kind = events::Kind::kAddressRenewed,
        .proxy = "web",
        .address = "203.0.113.8",
        .fields = {{"previous", "203.0.113.7"}}},
       "Self-service added 203.0.113.8 to web in place of 203.0.113.7."},
      {{.kind = events::Kind::kRefusalBurst,
        .proxy = "web",
        .address = "198.51.100.1",
        .fields = {{"threshold", "20", true}}},
       "web refused 20 requests within a minute (the last from 198.51.100.1)."},
      {{.kind = events::Kind::kGeoFailing, .fields = {{"cause", "timeout"}}},
       "Geolocation lookups are failing (timeout): country checks refuse what they cannot look "
       "up."},
      {{.kind = events::Kind::kStoreUnavailable, .fields = {{"cause", "no member answered"}}},
       "The policy store is unavailable (no member answered): decisions go on with the policy "
       "in force, changes are refused."},
      {{.kind = events::Kind::kStoreAvailable},
       "The policy store is available again: changes are taken again."},
      {{.kind = events::Kind::kStoreTooLarge, .fields = {{"message", "change refused"}}},
       "The policy store is too large: change refused."},
      {{.kind = events::Kind::kDnsFailing,
        .address = "home.example.net",
        .fields = {{"cause", "timeout"}}},
       "The DNS name home.example.net fails to resolve (timeout)."},
      {{.kind = events::Kind::kEntryExpiring,
        .proxy = "web",
        .address = "203.0.113.7",
        .fields = {{"expires_at", "2027-01-04T15:00:00Z"}}},
       "The self-service entry 203.0.113.7 of web expires at 2027-01-04T15:00:00Z."},
  };
  for (const auto& c : cases) {
    // The kind's name is enough to tell which row failed, as no kind appears twice.
    EXPECT_EQ(sentence(c.event), c.text) << events::kindName(c.event.kind);
  }
  // The kind alone is enough for a title, so the other members stay unset.
  EXPECT_EQ(title({.kind = events::Kind::kStoreTooLarge}), "quaylock: store too large");
}

}  // namespace
}  // namespace quaylock::notify
