/*
 * Pins down the JSON forms of address entries, rules, policy and settings, down to the exact text
 * and the wording of errors. Most tests are tables: a row's text goes through a decoder, and the
 * result is compared with a value or a message. Others build rules or entries in memory and
 * compare what is written with literal text. Policies and rules are also encoded and decoded
 * again, to show that nothing is lost on the way. The tests share no state, so a row can be added
 * or changed alone.
 */
#include "store/codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/read.h"

namespace quaylock::store {
namespace {

// The result is dereferenced unchecked, so `text` must be a valid RFC 3339 time.
Time at(const char* text) { return *parseRFC3339(text); }

TEST(ReadIPEntriesTest, BothFormsAndTheirFailures) {
  struct Case {
    const char* json;
    // Left empty in the rows that expect an error, where it is not looked at.
    AllowEntries entries;
    const char* error;  // "" when the read succeeds
  };
  // A first element that is a string makes the whole list one of strings, and an object or null
  // after it is an error. Otherwise the elements are objects, where null gives an empty entry.
  // Addresses keep their blanks, while times and locations are trimmed, U+00A0 and U+3000
  // included. Times compare as instants: 10:00 at +02:00 equals 08:00Z. Key names match in any
  // case and unknown keys are skipped.
  const Case cases[] = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"(["10.0.0.1", " 2001:db8::/32 ", ""])",
       {{"10.0.0.1", Time{}, ""}, {" 2001:db8::/32 ", Time{}, ""}, {"", Time{}, ""}},
       ""},
      {R"([{"ip":" 10.0.0.1","addedAt":" 2024-05-01T10:00:00+02:00 ","location":"  Berlin  "}])",
       {{" 10.0.0.1", at("2024-05-01T08:00:00Z"), "Berlin"}},
       ""},
      {R"([{"IP":"a","AddedAt":"","Location":"\u00a0x\u3000","other":[1]}, null, {}])",
       {{"a", Time{}, "x"}, {}, {}},
       ""},
      {R"([null, {"ip":"b","addedAt":"2024-05-01T08:00:00.25Z"}])",
       {{}, {"b", at("2024-05-01T08:00:00.25Z"), ""}},
       ""},
      {R"([{"ip":"a"}, "b"])",
       {},
       "json: cannot unmarshal string into value of type address entry"},
      {R"(["a", {"ip":"b"}])", {}, "json: cannot unmarshal object into value of type string"},
      {R"(["a", null])", {}, "json: cannot unmarshal null into value of type string"},
      {R"([1])", {}, "json: cannot unmarshal number into value of type address entry"},
      {R"([[]])", {}, "json: cannot unmarshal array into value of type address entry"},
      {R"("10.0.0.1")", {}, "json: cannot unmarshal string into value of type address list"},
      {R"({"ip":"a"})", {}, "json: cannot unmarshal object into value of type address list"},
      {R"(5)", {}, "json: cannot unmarshal number into value of type address list"},
      {R"([{"ip":5}])", {}, "json: cannot unmarshal number into field ip of type string"},
      {R"([{"location":false}])",
       {},
       "json: cannot unmarshal bool into field location of type string"},
      {R"([{"ip":"a","addedAt":"yesterday"}])",
       {},
       R"(addedAt: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"([{"ip":"a","addedAt":"2024-05-01T10:00:00"}])",
       {},
       R"(addedAt: parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    auto doc = json::parseFirst(c.json);
    ASSERT_TRUE(doc.has_value()) << c.json;
    auto got = readIPEntries(*doc);
    // An empty message picks the branch where the read must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message;
      EXPECT_EQ(*got, c.entries) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(PolicyFileTest, DecodeFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // One bad rule fails the whole file, even beside a good one such as "ok". Wrong types inside a
  // rule are named by their path, as in proxies.a.token; a rule that is no object is reported
  // under "proxies" alone, and address list errors carry no path.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type policy file"},
      {R"({"proxies":[]})", "json: cannot unmarshal array into field proxies of type map of rules"},
      {R"({"proxies":{"a":"x"}})",
       "json: cannot unmarshal string into field proxies of type rule object"},
      {R"({"proxies":{"a":{"token":5}}})",
       "json: cannot unmarshal number into field proxies.a.token of type string"},
      {R"({"proxies":{"a":{"ipWhitelist":"yes"}}})",
       "json: cannot unmarshal string into field proxies.a.ipWhitelist of type bool"},
      {R"({"proxies":{"a":{"allowedCountries":"DE"}}})",
       "json: cannot unmarshal string into field proxies.a.allowedCountries of type list of "
       "string"},
      {R"({"proxies":{"ok":{},"a":{"ips":{}}}})",
       "json: cannot unmarshal object into value of type address list"},
      {R"({"proxies":{"a":{"ips":["1.2.3.4",{"ip":"x"}]}}})",
       "json: cannot unmarshal object into value of type string"},
  };
  for (const Case& c : cases) {
    auto got = decodePolicyFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(PolicyFileTest, DecodeFormsAndEncodeRoundTrip) {
  // Covers what the reader forgives: key names in another case, null where a list is expected, a
  // null rule, and text after the first JSON value.
  auto rules = decodePolicyFile(
      R"({"Proxies":{"a<b":{"ips":null,"token":"t","allowedCountries":null,"CaddyAuth":true},"n":null}} junk)");
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  ASSERT_EQ(rules->size(), 2u);
  ASSERT_TRUE(rules->at("a<b").has_value());
  EXPECT_EQ(rules->at("a<b")->token, "t");
  EXPECT_TRUE(rules->at("a<b")->caddy_auth);
  EXPECT_TRUE(rules->at("a<b")->ip_allowlist);  // no switch and no "openAccess": an old rule
  // A null rule keeps its name in the map without a value; it is not dropped.
  EXPECT_FALSE(rules->at("n").has_value());

  std::string text = encodePolicyFile(*rules);
  // The null list comes out as [], switches that are off and the empty country list are left out,
  // and "<" is escaped. "ipWhitelist" is written although the input had none, because reading
  // turned it on.
  EXPECT_EQ(
      text,
      "{\n  \"proxies\": {\n    \"a\\u003cb\": {\n      \"ips\": [],\n      \"token\": \"t\",\n"
      "      \"ipWhitelist\": true,\n      \"caddyAuth\": true\n    },\n    \"n\": null\n  }\n}");
  auto again = decodePolicyFile(text);
  ASSERT_TRUE(again.has_value());
  // Compared with the rules as first decoded, so the switch added by reading must come back
  // unchanged.
  EXPECT_EQ(*again, *rules);

  // A file without the key, with a null map, or holding just null has no rules; none of these is
  // an error.
  EXPECT_TRUE(decodePolicyFile("{}")->empty());
  EXPECT_TRUE(decodePolicyFile(R"({"proxies":null})")->empty());
  EXPECT_TRUE(decodePolicyFile("null")->empty());
  EXPECT_EQ(encodePolicyFile(RuleMap{}), "{\n  \"proxies\": {}\n}");
}

// A rule read from a file written before the switches existed gets the
// switches that say what it meant; what is written reads back the same.
TEST(PolicyFileTest, ReadingMigratesRulesOlderThanTheSwitches) {
  // Holds the switches in the same order for input and result, so a row reads as before and after.
  struct Flags {
    bool ip, geo, open, caddy;
    // Defaulting the three-way comparison also declares the == that the test uses.
    auto operator<=>(const Flags&) const = default;
  };
  struct Case {
    Flags in;  // the switches and "openAccess" as the file holds them
    std::vector<std::string> countries;
    Flags out;  // open: openAccess()
  };
  // With no restricting switch and no open marker, the IP switch is turned on. The geo switch
  // follows if the list holds a usable country: "de" turns it on, "usa" and a blank do not.
  // "caddyAuth" is no reason to skip this: the second row has it on and still gets the IP switch.
  const Case cases[] = {
      // Written before the switches existed: an IP allowlist rule.
      {{false, false, false, false}, {}, {true, false, false, false}},
      {{false, false, false, true}, {"usa", " "}, {true, false, false, true}},
      {{false, false, false, false}, {"de"}, {true, true, false, false}},
      // Open rules stay open.
      {{false, false, true, false}, {"de"}, {false, false, true, false}},
      {{false, false, true, true}, {}, {false, false, true, true}},
      // A restricting switch wins over a stale open marker.
      {{true, false, true, false}, {}, {true, false, false, false}},
      {{false, true, true, true}, {"DE"}, {false, true, false, true}},
      {{true, true, false, false}, {}, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.beginObject().key("allowedCountries").beginArray();
    for (const std::string& country : c.countries) w.string(country);
    w.endArray();
    // Each switch is written even when off, so a false one has to count the same as an absent one.
    for (auto [key, on] :
         {std::pair{"ipWhitelist", c.in.ip}, std::pair{"geoRestrict", c.in.geo},
          std::pair{"openAccess", c.in.open}, std::pair{"caddyAuth", c.in.caddy}}) {
      w.key(key).boolean(on);
    }
    w.endObject();
    Result<std::optional<ProxyRule>> read = decodeRuleRecord(w.text());
    // Two layers are checked: the read may fail, or succeed with a null rule.
    ASSERT_TRUE(read.has_value() && read->has_value()) << w.text();
    const ProxyRule& rule = **read;
    Flags got{rule.ip_allowlist, rule.geo_restrict, rule.openAccess(), rule.caddy_auth};
    EXPECT_TRUE(got == c.out) << "case " << (&c - cases);
    // Countries are kept as written, even "usa" and the blank, which count for nothing in the geo
    // switch.
    EXPECT_EQ(rule.allowed_countries, c.countries);
    // An open rule has no switch on, so it must be written with "openAccess"; without it, the next
    // read would take it for an old rule and turn the IP switch on.
    EXPECT_EQ(decodeRuleRecord(encodeRuleRecord(rule)).value(), rule) << "migration is idempotent";
  }
}

// One rule written in both forms; compact, so that a row is one line.
TEST(WriteRuleTest, FileAndConsoleForms) {
  // With no switch on this rule is open, which the file form says as "openAccess" true and the
  // console form as "restrictedAccess" false.
  ProxyRule bare;
  ProxyRule full;
  // The first time has a fraction and the second is unset, the two points where the forms write
  // times differently.
  full.ips = {{"203.0.113.7", at("2025-03-01T08:15:00.75Z"), "Town"}, {"10.0.0.0/8", Time{}, ""}};
  full.token = "t";
  full.allowed_countries = {"DE", "FR"};
  full.ip_allowlist = true;
  full.geo_restrict = true;
  full.caddy_auth = true;
  ProxyRule lasting;  // entries that expire, entries by token and the self-service fields
  lasting.ips = {
      {.ip = "home.example.net", .added_at = at("2025-03-01T08:15:00Z"), .by_token = true},
      {.ip = "198.51.100.4",
       .added_at = at("2025-03-01T08:15:00Z"),
       .expires_at = at("2025-03-01T16:15:00.5Z"),
       .self_service = true}};
  lasting.ip_allowlist = true;
  lasting.self_service_ttl = "8h";
  lasting.self_service_max = 3;
  lasting.requests = true;  // written only when on, in both forms
  struct Case {
    const ProxyRule* rule;
    Form form;
    const char* want;
  };
  // The file form keeps all there is to read back: fractions of a second, and an unset "addedAt"
  // as year 1. It leaves out switches that are off. The console form cuts 08:15:00.75 to 08:15:00,
  // drops an unset time, writes the three switches even when off, and adds the name and
  // "restrictedAccess". Having no entries is [] in the file and null in the console.
  const Case cases[] = {
      {&bare, Form::kFile, R"({"ips":[],"openAccess":true})"},
      {&bare, Form::kConsole,
       R"({"proxyName":"a\u003cb","ips":null,"ipWhitelist":false,"geoRestrict":false,)"
       R"("caddyAuth":false,"restrictedAccess":false})"},
      {&full, Form::kFile,
       R"({"ips":[{"ip":"203.0.113.7","addedAt":"2025-03-01T08:15:00.75Z","location":"Town"},)"
       R"({"ip":"10.0.0.0/8","addedAt":"0001-01-01T00:00:00Z"}],"token":"t",)"
       R"("allowedCountries":["DE","FR"],"ipWhitelist":true,"geoRestrict":true,"caddyAuth":true})"},
      {&full, Form::kConsole,
       R"({"proxyName":"a\u003cb","ips":[{"ip":"203.0.113.7","addedAt":"2025-03-01T08:15:00Z",)"
       R"("location":"Town"},{"ip":"10.0.0.0/8"}],"token":"t","allowedCountries":["DE","FR"],)"
       R"("ipWhitelist":true,"geoRestrict":true,"caddyAuth":true,"restrictedAccess":true})"},
      {&lasting, Form::kFile,
       R"({"ips":[{"ip":"home.example.net","addedAt":"2025-03-01T08:15:00Z","byToken":true},)"
       R"({"ip":"198.51.100.4","addedAt":"2025-03-01T08:15:00Z",)"
       R"("expiresAt":"2025-03-01T16:15:00.5Z","selfService":true}],"ipWhitelist":true,)"
       R"("selfServiceTTL":"8h","selfServiceMax":3,"requests":true})"},
      {&lasting, Form::kConsole,
       R"({"proxyName":"a\u003cb","ips":[{"ip":"home.example.net","addedAt":"2025-03-01T08:15:00Z",)"
       R"("byToken":true},)"
       R"({"ip":"198.51.100.4","addedAt":"2025-03-01T08:15:00Z",)"
       R"("expiresAt":"2025-03-01T16:15:00Z","selfService":true}],"ipWhitelist":true,)"
       R"("geoRestrict":false,"caddyAuth":false,"restrictedAccess":true,)"
       R"("selfServiceTTL":"8h","selfServiceMax":3,"requests":true})"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    // The name is passed for both forms but appears only in the console's, where its "<" must be
    // escaped.
    writeRule(w, *c.rule, c.form, "a<b");
    EXPECT_EQ(w.text(), c.want) << (&c - cases);
  }
}

// The keys a downgraded version does not know round-trip, and bad values of
// them fail the file as a bad "addedAt" does.
TEST(PolicyFileTest, LifetimeKeys) {
  const std::string text =
      R"({"proxies":{"p":{"ips":[{"ip":"203.0.113.7","expiresAt":"2030-01-01T02:00:00+02:00",)"
      R"("selfService":true},{"ip":"home.example.net","byToken":true}],"selfServiceTTL":"7d",)"
      R"("selfServiceMax":2.0,"requests":true}}})";
  Result<RuleMap> rules = decodePolicyFile(text);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  const ProxyRule& p = *rules->at("p");
  // 02:00 at +02:00 is midnight UTC, so the offset is applied and not merely dropped.
  EXPECT_EQ(p.ips.at(0).expires_at, at("2030-01-01T00:00:00Z"));
  EXPECT_TRUE(p.ips.at(0).self_service);
  EXPECT_FALSE(p.ips.at(0).by_token);
  EXPECT_TRUE(p.ips.at(1).by_token);
  // The lifetime stays the text that was written and is not turned into a number of seconds.
  EXPECT_EQ(p.self_service_ttl, "7d");
  // Written as 2.0 in the file: a number with a whole value is accepted, while 1.5 is refused
  // below.
  EXPECT_EQ(p.self_service_max, 2);
  EXPECT_TRUE(p.requests);
  // Neither entry has an "addedAt", so this also shows that an unset time is read back as unset.
  EXPECT_EQ(decodePolicyFile(encodePolicyFile(*rules)).value(), *rules);

  struct Bad {
    const char* rule;
    const char* message_start;
  };
  // Wrong types fail with the usual JSON message, bad values with one that starts with the key.
  // "0s" has the form of a lifetime but is refused all the same, and a count may not be negative.
  const Bad bad[] = {
      {R"({"ips":[{"ip":"1.2.3.4","expiresAt":"soon"}]})", "expiresAt: "},
      {R"({"selfServiceTTL":"8 hours"})", "selfServiceTTL: \"8 hours\" is not a lifetime"},
      {R"({"selfServiceTTL":"0s"})", "selfServiceTTL: "},
      {R"({"selfServiceMax":-1})", "selfServiceMax: -1 is below 0"},
      {R"({"selfServiceMax":1.5})", "json: cannot unmarshal number"},
      {R"({"selfServiceMax":"2"})", "json: cannot unmarshal string"},
  };
  for (const Bad& b : bad) {
    // Wraps the row's rule as "p" in a whole policy, so the error must come through the file
    // decoder.
    Result<RuleMap> r = decodePolicyFile(std::string(R"({"proxies":{"p":)") + b.rule + "}}");
    ASSERT_FALSE(r.has_value()) << b.rule;
    EXPECT_TRUE(r.error().message.starts_with(b.message_start)) << r.error().message;
  }
}

// In the console form, a DNS name entry shows what it stood for in the
// policy listed and how its lookups stand: never answered, resolved,
// failing (the addresses still held, until when, and why) or no longer
// found (no addresses, the time of the last answer); other entries show
// nothing of the kind.
TEST(WriteIPEntriesTest, WhatDNSNamesResolvedTo) {
  using dns::NameState;
  // The keys are in lower case, while the entry listed below is "Home.Example.net"; the lookup has
  // to ignore case.
  auto names = std::make_shared<dns::NameTable>();
  (*names)["home.example.net"] = {.addresses = {"203.0.113.7", "2001:db8::7"},
                                  .resolved_at = at("2027-01-15T08:00:00.5Z"),
                                  .state = NameState::kResolved};
  (*names)["gone.example.net"] = {.resolved_at = at("2027-01-14T08:00:00Z"),
                                  .state = NameState::kGone,
                                  .since = at("2027-01-15T07:00:00Z")};
  (*names)["flaky.example.net"] = {.addresses = {"203.0.113.30"},
                                   .resolved_at = at("2027-01-15T06:00:00Z"),
                                   .state = NameState::kFailing,
                                   .since = at("2027-01-15T07:30:00Z"),
                                   .cause = "Server failure",
                                   .kept_until = at("2027-01-15T08:30:00Z")};
  (*names)["lost.example.net"] = {.state = NameState::kFailing,
                                  .since = at("2027-01-15T07:45:00Z"),
                                  .cause = "Timeout while contacting DNS servers"};
  // The rule table is empty and the settings are defaults, so the names are all this policy can
  // add to the output.
  const State policy(std::make_shared<const RuleTable>(),
                     std::make_shared<const CompiledSettings>(Settings{}, Dynamic{}), names);
  // "new.example.net" is not in the table and must come out as pending; the plain address must get
  // no "resolved" at all, although a name resolved to it.
  const AllowEntries entries = {{"Home.Example.net"}, {"gone.example.net"}, {"flaky.example.net"},
                                {"lost.example.net"}, {"new.example.net"},  {"203.0.113.7"}};
  json::Writer w;
  writeIPEntries(w, entries, Form::kConsole, &policy);
  // Times are cut to whole seconds, so 08:00:00.5 shows as 08:00:00. "addresses" is written even
  // when empty, while the other keys appear only if there is something to tell. They stand in
  // alphabetical order, which the comparison as text depends on.
  EXPECT_EQ(
      w.text(),
      R"([{"ip":"Home.Example.net","resolved":{"addresses":["203.0.113.7","2001:db8::7"],)"
      R"("at":"2027-01-15T08:00:00Z","state":"resolved"}},)"
      R"({"ip":"gone.example.net","resolved":{"addresses":[],"at":"2027-01-14T08:00:00Z",)"
      R"("since":"2027-01-15T07:00:00Z","state":"gone"}},)"
      R"({"ip":"flaky.example.net","resolved":{"addresses":["203.0.113.30"],)"
      R"("at":"2027-01-15T06:00:00Z","cause":"Server failure",)"
      R"("keptUntil":"2027-01-15T08:30:00Z","since":"2027-01-15T07:30:00Z","state":"failing"}},)"
      R"({"ip":"lost.example.net","resolved":{"addresses":[],)"
      R"("cause":"Timeout while contacting DNS servers","since":"2027-01-15T07:45:00Z",)"
      R"("state":"failing"}},)"
      R"({"ip":"new.example.net","resolved":{"addresses":[],"state":"pending"}},)"
      R"({"ip":"203.0.113.7"}])");
  // Without the policy, as before.
  json::Writer plain;
  // The last argument may be left out; then names and addresses are written alike.
  writeIPEntries(plain, entries, Form::kConsole);
  EXPECT_EQ(plain.text(),
            R"([{"ip":"Home.Example.net"},{"ip":"gone.example.net"},{"ip":"flaky.example.net"},)"
            R"({"ip":"lost.example.net"},{"ip":"new.example.net"},{"ip":"203.0.113.7"}])");
}

TEST(SettingsFileTest, DecodeAndEncode) {
  // Key names match in any case, the unknown "x" is ignored and a null list is an empty one.
  auto s = decodeSettingsFile(
      R"({"STRICTUNLISTED":true,"adminIPs":["10.0.0.0/8"],"trustedProxies":null,"x":{}})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(s->strict_unlisted);
  EXPECT_EQ(s->admin_ips, (AllowEntries{{"10.0.0.0/8", Time{}, ""}}));
  EXPECT_TRUE(s->trusted_proxies.empty());

  // Unlike the switches of a rule in a file, this one is written even when off; empty lists are
  // left out.
  EXPECT_EQ(encodeSettingsFile(Settings{}), "{\n  \"strictUnlisted\": false\n}");

  struct Case {
    const char* text;
    const char* error;
  };
  // The two address lists go through the same reader as a rule's, so their errors have the same
  // wording and do not say which list was meant.
  const Case cases[] = {
      {R"({"strictUnlisted":"true"})",
       "json: cannot unmarshal string into field strictUnlisted of type bool"},
      {R"({"adminIPs":"10.0.0.1"})",
       "json: cannot unmarshal string into value of type address list"},
      {R"({"trustedProxies":[{"addedAt":"x"}]})",
       R"(addedAt: parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"true", "json: cannot unmarshal bool into value of type settings file"},
  };
  for (const Case& c : cases) {
    auto got = decodeSettingsFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The policy holds tokens and proxy names a token holder may not see: the
// reason a file cannot be used names positions, kinds, types and key names,
// never what the file holds.
TEST(ReasonWithoutContentTest, TellsWhatIsWrongWithoutQuotingTheFile) {
  // Begins with "a1b2", the piece searched for in each reason below, so even a partly quoted token
  // is noticed.
  const std::string secret = "a14cb32dd4fb4c55122b196ad673eb21ad3699d696454ec4";
  struct Case {
    std::string text;
    std::string reason;
  };
  // Paths are cut to their last key, because a rule's name may contain dots, as "hidden.name"
  // does, or even the words of the message itself, as "secret into field x of type y" does. The
  // offset counts from 0: {"proxies":{"web":{"token": is 27 characters long, so the token begins
  // at 27. A time that cannot be read is replaced by a fixed phrase, since the full message quotes
  // it twice.
  const Case cases[] = {
      {R"({"proxies":{"web":{"token":")" + secret + R"(", "ips":[)",
       "unexpected end of JSON input"},
      // The bad character is the token's first.
      {R"({"proxies":{"web":{"token":)" + secret + "}}}",
       "invalid character at offset 27 (syntax error)"},
      {R"({"proxies":{"hidden.name":{"token":")" + secret + R"(","ipWhitelist":"yes"}}})",
       "json: cannot unmarshal string into field ipWhitelist of type bool"},
      {R"({"proxies":{"secret into field x of type y":{"allowedCountries":[1]}}})",
       "json: cannot unmarshal number into field allowedCountries of type string"},
      {R"({"proxies":{"hidden":)" + std::string("\"") + secret + "\"}}",
       "json: cannot unmarshal string into field proxies of type rule object"},
      {R"({"proxies":{"hidden":{"ips":[{"ip":")" + secret + R"(","addedAt":")" + secret +
           R"("}]}}})",
       "addedAt: not a time in RFC 3339 form"},
      {"[\"" + secret + "\"]", "json: cannot unmarshal array into value of type policy file"},
  };
  for (const Case& c : cases) {
    auto got = decodePolicyFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string reason = reasonWithoutContent(got.error().message);
    EXPECT_EQ(reason, c.reason) << got.error().message;
    // Looked for apart from the exact comparison, so that a row whose expected text itself gave
    // something away would fail too.
    EXPECT_EQ(reason.find("a1b2"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("hidden"), std::string::npos) << reason;
  }
  // The settings have no rule names, and this message has just a key and types, so the reason
  // still names the field.
  auto settings = decodeSettingsFile(R"({"trustedProxies":[{"ip":5}]})");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(reasonWithoutContent(settings.error().message),
            "json: cannot unmarshal number into field ip of type string");
  // A message of another form: nothing of it is passed on.
  EXPECT_EQ(reasonWithoutContent("something " + secret), "a value that cannot be read");
}

}  // namespace
}  // namespace quaylock::store
