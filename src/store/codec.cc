#include "store/codec.h"

#include "base/time.h"
#include "base/utf8.h"
#include "json/read.h"
#include "json/texts.h"

namespace quaylock::store {
namespace {

Status readEntryObject(const boost::json::object& object, AllowEntry* entry) {
  json::ObjectReader r(object);
  std::string added_at, location;
  r.readString("ip", &entry->ip);
  r.readString("addedAt", &added_at);
  r.readString("location", &location);
  if (!r.ok()) return r.status();
  entry->location = std::string(utf8::trimSpace(location));
  std::string_view when = utf8::trimSpace(added_at);
  if (!when.empty()) {
    auto t = parseRFC3339(when);
    if (!t) return fail("addedAt: " + t.error().message);
    entry->added_at = *t;
  }
  return {};
}

void readRule(json::ObjectReader& r, ProxyRule* rule) {
  if (const boost::json::value* ips = r.find("ips")) {
    auto entries = readIPEntries(*ips);
    if (!entries) return r.setError(entries.error().message);
    rule->ips = std::move(*entries);
  }
  r.readString("token", &rule->token);
  r.readStringArray("allowedCountries", &rule->allowed_countries);
  r.readBool("ipWhitelist", &rule->ip_whitelist);
  r.readBool("geoRestrict", &rule->geo_restrict);
  r.readBool("caddyAuth", &rule->caddy_auth);
  r.readBool("openAccess", &rule->open_access);
}

void readList(json::ObjectReader& r, std::string_view name, AllowEntries* out) {
  const boost::json::value* v = r.find(name);
  if (v == nullptr || !r.ok()) return;
  auto entries = readIPEntries(*v);
  if (!entries) return r.setError(entries.error().message);
  *out = std::move(*entries);
}

}  // namespace

Result<AllowEntries> readIPEntries(const boost::json::value& value) {
  AllowEntries out;
  if (value.is_null()) return out;
  if (!value.is_array()) return fail(json::unmarshalValueError(value, json::type::kAddressList));
  const boost::json::array& array = value.get_array();
  if (array.empty()) return out;
  out.reserve(array.size());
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
      return fail(json::unmarshalValueError(element, json::type::kAddressEntry));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void writeIPEntries(json::Writer& w, const AllowEntries& entries, Form form) {
  if (form == Form::kConsole && entries.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const AllowEntry& e : entries) {
    w.beginObject();
    w.key("ip").string(e.ip);
    if (form == Form::kFile) {
      w.key("addedAt").string(formatRFC3339(e.added_at));
    } else if (!e.added_at.isZero()) {
      Time whole = e.added_at;
      whole.nanos = 0;
      w.key("addedAt").string(formatRFC3339(whole));
    }
    if (!e.location.empty()) w.key("location").string(e.location);
    w.endObject();
  }
  w.endArray();
}

void writeRule(json::Writer& w, const ProxyRule& rule, Form form, std::string_view name,
               bool open_access) {
  const bool console = form == Form::kConsole;
  w.beginObject();
  if (console) w.key("proxyName").string(name);
  w.key("ips");
  writeIPEntries(w, rule.ips, form);
  if (!rule.token.empty()) w.key("token").string(rule.token);
  if (!rule.allowed_countries.empty()) {
    w.key("allowedCountries").beginArray();
    for (const std::string& c : rule.allowed_countries) w.string(c);
    w.endArray();
  }
  if (console || rule.ip_whitelist) w.key("ipWhitelist").boolean(rule.ip_whitelist);
  if (console || rule.geo_restrict) w.key("geoRestrict").boolean(rule.geo_restrict);
  if (console || rule.caddy_auth) w.key("caddyAuth").boolean(rule.caddy_auth);
  if (console) w.key("restrictedAccess").boolean(rule.ip_whitelist);
  if (!console && open_access) w.key("openAccess").boolean(true);
  w.endObject();
}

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
      json::ObjectReader r(v.get_object(), "proxies." + name);
      readRule(r, &rule);
      if (!r.ok()) return top.setError(r.status().error().message);
      rules.insert_or_assign(std::move(name), std::move(rule));
    }
  });
  if (!read) return std::unexpected(read.error());
  return rules;
}

std::string encodePolicyFile(const RuleMap& rules) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("proxies");
  json::writeSortedObject(w, rules, [](json::Writer& w, const std::optional<ProxyRule>& rule) {
    if (rule) {
      writeRule(w, *rule, Form::kFile, {}, rule->open_access);
    } else {
      w.null();
    }
  });
  w.endObject();
  return w.take();
}

std::string encodePolicyFile(const Policy& policy) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject().key("proxies").beginObject();
  for (const auto& [name, compiled] : policy.rules()) {
    if (!compiled) continue;
    const ProxyRule& rule = compiled->rule();
    w.key(name);
    writeRule(w, rule, Form::kFile, {}, !rule.ip_whitelist && !rule.geo_restrict);
  }
  w.endObject().endObject();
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

std::string reasonWithoutContent(std::string_view decode_error) {
  std::string_view e = decode_error;
  if (e.starts_with(json::kUnexpectedEnd)) return std::string(json::kUnexpectedEnd);
  if (e.starts_with(json::kInvalidCharacter)) {
    // "invalid character <quoted> at offset <n> (<reason>)": the quoted
    // character is the file's.
    const size_t at = e.find(json::kAtOffset);
    if (at != std::string_view::npos) {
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
      out += path.substr(path.rfind('.') + 1);
      out += e.substr(of);
      return out;
    }
  }
  if (e.starts_with("addedAt: ")) return "addedAt: not a time in RFC 3339 form";
  return "a value that cannot be read";
}

}  // namespace quaylock::store
