/*
 * Turns the policy, single rule records and the settings from JSON text into structures and back.
 * The decoders parse the text, walk it with an ObjectReader that holds the error, and pass each
 * rule through readRule, which also upgrades old rules and checks values, so a whole policy file
 * and a lone record obey the same rules. The encoders share writeRule and writeIPEntries, where
 * the Form chooses between what is stored and what the console is shown. What the file form leaves
 * out must read back as the default, so a change to a writer needs a matching look at its reader.
 * reasonWithoutContent depends on the wording of the errors made here.
 */
#include "store/codec.h"

#include <chrono>
#include <optional>
#include <span>
#include <tuple>

#include "base/country.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/utf8.h"
#include "dns/name.h"
#include "json/read.h"
#include "json/texts.h"
#include "store/hosts.h"

namespace quaylock::store {
namespace {

// Times are gathered as text first and parsed only once all fields have the right JSON type. On
// failure the entry may be half filled; readIPEntries then drops the whole list.
Status readEntryObject(const boost::json::object& object, AllowEntry* entry) {
  json::ObjectReader r(object);
  std::string added_at, location, expires_at;
  r.readString("ip", &entry->ip);
  r.readString("addedAt", &added_at);
  r.readString("location", &location);
  r.readString("expiresAt", &expires_at);
  r.readBool("selfService", &entry->self_service);
  r.readBool("byToken", &entry->by_token);
  if (!r.ok()) return r.status();
  entry->location = std::string(utf8::trimSpace(location));
  for (auto [key, text, out] : {std::tuple{"addedAt", &added_at, &entry->added_at},
                                std::tuple{"expiresAt", &expires_at, &entry->expires_at}}) {
    std::string_view when = utf8::trimSpace(*text);
    // A missing or blank time leaves the field at zero, which for expiresAt means the entry never
    // expires.
    if (when.empty()) continue;
    auto t = parseRFC3339(when);
    if (!t) return fail(std::string(key) + ": " + t.error().message);
    *out = *t;
  }
  return {};
}

// A rule with neither switch on and without "openAccess" was written before
// the switches existed, when every rule enforced its list, and its countries
// too when it listed any.
void migrateRuleFlags(ProxyRule* rule, bool marked_open) {
  // A stored rule with "allowedCountries": ["DE"] and no switches comes out with both switches on;
  // without countries only the address list is enforced. With "openAccess": true it stays open.
  // The country list is judged after normalising, so one that normalises to nothing does not
  // switch the country check on.
  if (!rule->openAccess() || marked_open) return;
  rule->ip_allowlist = true;
  rule->geo_restrict = !normalizeCountryList(rule->allowed_countries).empty();
}

// "hosts": names as normalizeHostPatterns() keeps them.
void readHosts(json::ObjectReader& r, ProxyRule* rule) {
  std::vector<std::string> texts;
  r.readStringArray("hosts", &texts);
  // No hosts, or an error already in the reader, leaves rule->hosts untouched, and the earlier
  // error is the one reported.
  if (!r.ok() || texts.empty()) return;
  Result<std::vector<std::string>> hosts = normalizeHostPatterns(texts);
  if (!hosts) return r.setError(hosts.error().message);
  rule->hosts = std::move(*hosts);
}

// Failures are left in the reader, so the caller has to test it before using the rule. Keys that
// are absent keep the defaults of ProxyRule.
void readRule(json::ObjectReader& r, ProxyRule* rule) {
  if (const boost::json::value* ips = r.find("ips")) {
    auto entries = readIPEntries(*ips);
    if (!entries) return r.setError(entries.error().message);
    rule->ips = std::move(*entries);
  }
  r.readString("token", &rule->token);
  r.readStringArray("allowedCountries", &rule->allowed_countries);
  r.readBool("ipWhitelist", &rule->ip_allowlist);
  r.readBool("geoRestrict", &rule->geo_restrict);
  r.readBool("caddyAuth", &rule->caddy_auth);
  readHosts(r, rule);
  bool marked_open = false;
  r.readBool("openAccess", &marked_open);
  r.readString("selfServiceTTL", &rule->self_service_ttl);
  r.readInt("selfServiceMax", &rule->self_service_max);
  r.readBool("requests", &rule->requests);
  // Migration depends on the switches, the countries and openAccess together, so it must wait
  // until all of them have been read without error.
  if (!r.ok()) return;
  migrateRuleFlags(rule, marked_open);
  // Parsed here only to reject a bad text at load; the rule keeps the text itself, which is parsed
  // again when an expiry is worked out.
  if (Result<std::chrono::seconds> ttl = selfServiceTTL(rule->self_service_ttl); !ttl) {
    return r.setError(ttl.error().message);
  }
  if (rule->self_service_max < 0) {
    return r.setError("selfServiceMax: " + std::to_string(rule->self_service_max) +
                      " is below 0 (0 means no cap)");
  }
}

// Leaves *out as it was when the key is absent or the reader has already failed, so the first
// error is kept.
void readList(json::ObjectReader& r, std::string_view name, AllowEntries* out) {
  const boost::json::value* v = r.find(name);
  if (v == nullptr || !r.ok()) return;
  auto entries = readIPEntries(*v);
  if (!entries) return r.setError(entries.error().message);
  *out = std::move(*entries);
}

}  // namespace

// Compares hosts across rules, which takes the whole map: decodeRuleRecord sees one rule and
// cannot do it. The collected items point into `rules`, and null rules or rules without hosts are
// passed over.
Status checkPolicyHosts(const RuleMap& rules) {
  std::vector<RuleHosts> hosts;
  for (const auto& [name, rule] : rules) {
    if (rule && !rule->hosts.empty()) hosts.push_back({name, &rule->hosts});
  }
  // A clash between rules needs two that list hosts.
  if (hosts.size() < 2) return {};
  return checkHostsUnique(hosts);
}

std::optional<std::chrono::seconds> parseLifetime(std::string_view text) {
  // Longer than any lifetime anyone means, and far from overflowing a time.
  std::optional<std::chrono::seconds> life = parseDuration(text, std::chrono::days(3650));
  // Zero is refused like unreadable text, so "0s" is no lifetime. That leaves a zero result free
  // to mean "none" in selfServiceTTL.
  if (!life || life->count() == 0) return std::nullopt;
  return life;
}

// Three outcomes: empty text gives zero, meaning no lifetime; a valid one such as "8h" gives 28800
// seconds; anything else fails. The "selfServiceTTL: " prefix is matched again by
// reasonWithoutContent.
Result<std::chrono::seconds> selfServiceTTL(std::string_view text) {
  if (text.empty()) return std::chrono::seconds(0);
  std::optional<std::chrono::seconds> ttl = parseLifetime(text);
  if (!ttl) {
    return fail("selfServiceTTL: " + quote(text) +
                " is not a lifetime from 1s to 3650d (like 30m, 8h or 7d; empty: none)");
  }
  return *ttl;
}

Result<AllowEntries> readIPEntries(const boost::json::value& value) {
  AllowEntries out;
  if (value.is_null()) return out;
  if (!value.is_array()) return fail(json::unmarshalValueError(value, json::type::kAddressList));
  const boost::json::array& array = value.get_array();
  if (array.empty()) return out;
  out.reserve(array.size());
  // Plain strings carry no times or marks, so such entries have no known time of adding and never
  // expire.
  if (array.front().is_string()) {
    for (const auto& element : array) {
      if (!element.is_string())
        return fail(json::unmarshalValueError(element, json::type::kString));
      out.push_back(AllowEntry{json::text(element.get_string()), Time{}, {}});
    }
    return out;
  }
  for (const auto& element : array) {
    AllowEntry entry;
    if (element.is_object()) {
      if (auto s = readEntryObject(element.get_object(), &entry); !s)
        return std::unexpected(s.error());
    } else if (!element.is_null()) {
      // A null element in this form does not fail: it becomes an entry with every field at its
      // default.
      return fail(json::unmarshalValueError(element, json::type::kAddressEntry));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// An empty list is null for the console but [] in the file. `names` adds what each DNS name
// resolves to; when it is null, no "resolved" object is written.
void writeIPEntries(json::Writer& w, std::span<const AllowEntry> entries, Form form,
                    const State* names) {
  if (form == Form::kConsole && entries.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const AllowEntry& e : entries) {
    w.beginObject();
    w.key("ip").string(e.ip);
    // The file carries addedAt even when it is zero, while the console omits an unknown time. A
    // zero expiry is left out of both, which reads back as "never".
    if (form == Form::kFile) {
      w.key("addedAt").string(formatRFC3339(e.added_at));
    } else if (!e.added_at.isZero()) {
      w.key("addedAt").string(formatRFC3339Seconds(e.added_at));
    }
    if (!e.location.empty()) w.key("location").string(e.location);
    if (!e.expires_at.isZero()) {
      w.key("expiresAt")
          .string(form == Form::kFile ? formatRFC3339(e.expires_at)
                                      : formatRFC3339Seconds(e.expires_at));
    }
    if (e.self_service) w.key("selfService").boolean(true);
    if (e.by_token) w.key("byToken").boolean(true);
    if (names != nullptr && dns::isHostname(e.ip)) {
      const dns::Resolution* r = names->resolution(e.ip);
      w.key("resolved").beginObject().key("addresses").beginArray();
      if (r != nullptr) {
        for (const std::string& address : r->addresses) w.string(address);
      }
      w.endArray();
      if (r != nullptr && !r->resolved_at.isZero()) {
        w.key("at").string(formatRFC3339Seconds(r->resolved_at));
      }
      // A name without a resolution yet is shown as pending, with an empty address list. Since a
      // null r can only give kPending, the branches below for kFailing and kGone may dereference
      // it.
      const dns::NameState state = r != nullptr ? r->state : dns::NameState::kPending;
      if (state == dns::NameState::kFailing) {
        w.key("cause").string(r->cause);
        if (!r->kept_until.isZero()) {
          w.key("keptUntil").string(formatRFC3339Seconds(r->kept_until));
        }
      }
      if (state == dns::NameState::kFailing || state == dns::NameState::kGone) {
        w.key("since").string(formatRFC3339Seconds(r->since));
      }
      // The state is used as an index, so kNameStateNames must keep the order of the NameState
      // enum.
      w.key("state").string(dns::kNameStateNames[static_cast<size_t>(state)]);
      w.endObject();
    }
    w.endObject();
  }
  w.endArray();
}

// The console gets each switch even when false, plus the rule's name; the file gets only the
// switches that are on, since an absent one reads back as false.
void writeRule(json::Writer& w, const ProxyRule& rule, Form form, std::string_view name,
               const State* names) {
  const bool console = form == Form::kConsole;
  w.beginObject();
  if (console) w.key("proxyName").string(name);
  w.key("ips");
  writeIPEntries(w, rule.ips, form, names);
  if (!rule.token.empty()) w.key("token").string(rule.token);
  if (!rule.allowed_countries.empty()) {
    w.key("allowedCountries").beginArray();
    for (const std::string& c : rule.allowed_countries) w.string(c);
    w.endArray();
  }
  if (console || rule.ip_allowlist) w.key("ipWhitelist").boolean(rule.ip_allowlist);
  if (console || rule.geo_restrict) w.key("geoRestrict").boolean(rule.geo_restrict);
  if (console || rule.caddy_auth) w.key("caddyAuth").boolean(rule.caddy_auth);
  if (!rule.hosts.empty()) {
    w.key("hosts").beginArray();
    for (const std::string& h : rule.hosts) w.string(h);
    w.endArray();
  }
  if (console) w.key("restrictedAccess").boolean(rule.ip_allowlist);
  // Without this mark, migrateRuleFlags would take an open rule for an old one at the next load
  // and turn its address list on.
  if (!console && rule.openAccess()) w.key("openAccess").boolean(true);
  // Only when set, in both forms: a rule without them reads as before.
  if (!rule.self_service_ttl.empty()) w.key("selfServiceTTL").string(rule.self_service_ttl);
  if (rule.self_service_max != 0) w.key("selfServiceMax").number(rule.self_service_max);
  if (rule.requests) w.key("requests").boolean(true);
  w.endObject();
}

// One bad rule fails the whole file. A missing or null "proxies" gives an empty map, and a rule
// stored as null keeps its name with no value.
Result<RuleMap> decodePolicyFile(std::string_view text) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  RuleMap rules;
  Status read = json::readRecord(*doc, json::type::kPolicyFile, [&](json::ObjectReader& top) {
    const boost::json::value* proxies = top.find("proxies");
    if (proxies == nullptr || proxies->is_null()) return;
    if (!proxies->is_object()) return top.typeError("proxies", *proxies, json::type::kMapOfRules);
    for (const auto& member : proxies->get_object()) {
      std::string name = json::text(member.key());
      const boost::json::value& v = member.value();
      if (v.is_null()) {
        rules.insert_or_assign(std::move(name), std::nullopt);
        continue;
      }
      if (!v.is_object()) return top.typeError("proxies", v, json::type::kRuleObject);
      ProxyRule rule;
      // The path prefix puts the rule's name into type errors; reasonWithoutContent cuts it out
      // again.
      json::ObjectReader r(v.get_object(), "proxies." + name);
      readRule(r, &rule);
      if (!r.ok()) return top.setError(r.status().error().message);
      rules.insert_or_assign(std::move(name), std::move(rule));
    }
  });
  if (!read) return std::unexpected(read.error());
  // Runs last because hosts can only be compared once every rule is in the map.
  if (Status unique = checkPolicyHosts(rules); !unique) return std::unexpected(unique.error());
  return rules;
}

// Null rules are written back as null, so they survive a decode and encode, unlike in the overload
// for State, which skips rules that have no compiled form.
std::string encodePolicyFile(const RuleMap& rules) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("proxies");
  json::writeSortedObject(w, rules, [](json::Writer& w, const std::optional<ProxyRule>& rule) {
    if (rule) {
      writeRule(w, *rule, Form::kFile, {});
    } else {
      w.null();
    }
  });
  w.endObject();
  return w.take();
}

std::string encodePolicyFile(const State& policy) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("proxies").beginObject();
  for (const auto& [name, compiled] : policy.rules()) {
    if (!compiled) continue;
    w.key(name);
    writeRule(w, compiled->rule(), Form::kFile, {});
  }
  w.endObject().endObject();
  return w.take();
}

// A null record succeeds with an empty optional, so callers must tell "no rule" apart from an
// error.
Result<std::optional<ProxyRule>> decodeRuleRecord(std::string_view text) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return std::optional<ProxyRule>();
  ProxyRule rule;
  Status read = json::readRecord(*doc, json::type::kRuleObject,
                                 [&](json::ObjectReader& r) { readRule(r, &rule); });
  if (!read) return std::unexpected(read.error());
  return std::optional<ProxyRule>(std::move(rule));
}

// The record does not hold the rule's name; the caller has to keep it alongside, as RuleChange
// does.
std::string encodeRuleRecord(const ProxyRule& rule) {
  json::Writer w;
  writeRule(w, rule, Form::kFile, {});
  return w.take();
}

Result<Settings> decodeSettingsFile(std::string_view text) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  Settings settings;
  Status read = json::readRecord(*doc, json::type::kSettingsFile, [&](json::ObjectReader& r) {
    r.readBool("strictUnlisted", &settings.strict_unlisted);
    readList(r, "adminIPs", &settings.admin_ips);
    readList(r, "trustedProxies", &settings.trusted_proxies);
  });
  if (!read) return std::unexpected(read.error());
  return settings;
}

// Empty lists are left out, and readList reads a missing key as an empty list again.
std::string encodeSettingsFile(const Settings& settings) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject();
  w.key("strictUnlisted").boolean(settings.strict_unlisted);
  if (!settings.admin_ips.empty()) {
    w.key("adminIPs");
    writeIPEntries(w, settings.admin_ips, Form::kFile);
  }
  if (!settings.trusted_proxies.empty()) {
    w.key("trustedProxies");
    writeIPEntries(w, settings.trusted_proxies, Form::kFile);
  }
  w.endObject();
  return w.take();
}

// Works by matching the start of the message, so rewording an error above without changing its
// prefix here too makes it fall through to the general answer at the end.
std::string reasonWithoutContent(std::string_view decode_error) {
  std::string_view e = decode_error;
  if (e.starts_with(json::kUnexpectedEnd)) return std::string(json::kUnexpectedEnd);
  if (e.starts_with(json::kInvalidCharacter)) {
    // "invalid character <quoted> at offset <n> (<reason>)": the quoted
    // character is the file's.
    const size_t at = e.find(json::kAtOffset);
    if (at != std::string_view::npos) {
      // Joins the prefix, less its last character, to the text from the offset marker on, which
      // drops the quoted character between them.
      std::string out(json::kInvalidCharacter.substr(0, json::kInvalidCharacter.size() - 1));
      out += e.substr(at);
      return out;
    }
  }
  if (e.starts_with(json::kCannotUnmarshal)) {
    // The kind is one word, so the first " into field " is the message's
    // own; type names never hold " of type ", so the last one is too.
    const size_t into = e.find(json::kIntoField);
    if (into == std::string_view::npos) return std::string(e);  // kinds and types only
    const size_t of = e.rfind(json::kOfType);
    if (of != std::string_view::npos && of > into) {
      std::string_view path =
          e.substr(into + json::kIntoField.size(), of - into - json::kIntoField.size());
      std::string out(e.substr(0, into + json::kIntoField.size()));
      // Keeps only the last part of the path, because the parts before it can hold a rule's name:
      // "proxies.web.token" becomes "token". A path without a dot is kept whole, as npos + 1 wraps
      // to 0.
      out += path.substr(path.rfind('.') + 1);
      out += e.substr(of);
      return out;
    }
  }
  // These messages go on to quote or describe the stored value, so a fixed text replaces each.
  if (e.starts_with("addedAt: ")) return "addedAt: not a time in RFC 3339 form";
  if (e.starts_with("expiresAt: ")) return "expiresAt: not a time in RFC 3339 form";
  if (e.starts_with("selfServiceTTL: ")) return "selfServiceTTL: not a lifetime like 8h or 7d";
  if (e.starts_with("selfServiceMax: ")) return "selfServiceMax: below 0";
  if (e.starts_with("hosts: ")) return "hosts: not a host name or *.name";
  if (e.starts_with("host already used by rule ")) return "hosts: a host listed by two rules";
  return "a value that cannot be read";
}

}  // namespace quaylock::store
