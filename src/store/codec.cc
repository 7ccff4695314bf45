#include "store/codec.h"

#include "base/time.h"
#include "base/utf8.h"
#include "json/read.h"

namespace quaylock::store {
namespace {

Status readEntryObject(const boost::json::object& object, whitelistIPEntry* entry) {
  json::ObjectReader r(object);
  std::string added_at, location;
  r.readString("ip", &entry->IP);
  r.readString("addedAt", &added_at);
  r.readString("location", &location);
  if (!r.ok()) return r.status();
  entry->Location = std::string(utf8::trimSpace(location));
  std::string_view when = utf8::trimSpace(added_at);
  if (!when.empty()) {
    auto t = parseRFC3339(when);
    if (!t) return fail("addedAt: " + t.error().message);
    entry->AddedAt = *t;
  }
  return {};
}

void readRule(json::ObjectReader& r, proxyRule* rule) {
  if (const boost::json::value* ips = r.find("ips")) {
    auto entries = readIPEntries(*ips);
    if (!entries) return r.setError(entries.error().message);
    rule->IPs = std::move(*entries);
  }
  r.readString("token", &rule->Token);
  r.readStringArray("allowedCountries", &rule->AllowedCountries);
  r.readBool("ipWhitelist", &rule->IPWhitelist);
  r.readBool("geoRestrict", &rule->GeoRestrict);
  r.readBool("caddyAuth", &rule->CaddyAuth);
  r.readBool("openAccess", &rule->OpenAccess);
}

void readList(json::ObjectReader& r, std::string_view name, ipEntrySlice* out) {
  const boost::json::value* v = r.find(name);
  if (v == nullptr || !r.ok()) return;
  auto entries = readIPEntries(*v);
  if (!entries) return r.setError(entries.error().message);
  *out = std::move(*entries);
}

void writeRule(json::Writer& w, const proxyRule& rule) {
  w.beginObject();
  w.key("ips");
  writeIPEntries(w, rule.IPs);
  if (!rule.Token.empty()) w.key("token").string(rule.Token);
  if (!rule.AllowedCountries.empty()) {
    w.key("allowedCountries").beginArray();
    for (const std::string& c : rule.AllowedCountries) w.string(c);
    w.endArray();
  }
  if (rule.IPWhitelist) w.key("ipWhitelist").boolean(true);
  if (rule.GeoRestrict) w.key("geoRestrict").boolean(true);
  if (rule.CaddyAuth) w.key("caddyAuth").boolean(true);
  if (rule.OpenAccess) w.key("openAccess").boolean(true);
  w.endObject();
}

}  // namespace

Result<ipEntrySlice> readIPEntries(const boost::json::value& value) {
  ipEntrySlice out;
  if (value.is_null()) return out;
  if (!value.is_array()) return fail(json::unmarshalValueError(value, "address list"));
  const boost::json::array& array = value.get_array();
  if (array.empty()) return out;
  out.reserve(array.size());
  if (array.front().is_string()) {
    for (const auto& element : array) {
      if (!element.is_string()) return fail(json::unmarshalValueError(element, "string"));
      out.push_back(whitelistIPEntry{json::text(element.get_string()), Time{}, {}});
    }
    return out;
  }
  for (const auto& element : array) {
    whitelistIPEntry entry;
    if (element.is_object()) {
      if (auto s = readEntryObject(element.get_object(), &entry); !s)
        return std::unexpected(s.error());
    } else if (!element.is_null()) {
      return fail(json::unmarshalValueError(element, "address entry"));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void writeIPEntries(json::Writer& w, const ipEntrySlice& entries) {
  w.beginArray();
  for (const whitelistIPEntry& e : entries) {
    w.beginObject();
    w.key("ip").string(e.IP);
    w.key("addedAt").string(formatRFC3339(e.AddedAt));
    if (!e.Location.empty()) w.key("location").string(e.Location);
    w.endObject();
  }
  w.endArray();
}

Result<RuleMap> decodePolicyFile(std::string_view text) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  RuleMap rules;
  Status read = json::readRecord(*doc, "policy file", [&](json::ObjectReader& top) {
    const boost::json::value* proxies = top.find("proxies");
    if (proxies == nullptr || proxies->is_null()) return;
    if (!proxies->is_object()) return top.typeError("proxies", *proxies, "map of rules");
    for (const auto& member : proxies->get_object()) {
      std::string name = json::text(member.key());
      const boost::json::value& v = member.value();
      if (v.is_null()) {
        rules.insert_or_assign(std::move(name), std::nullopt);
        continue;
      }
      if (!v.is_object()) return top.typeError("proxies", v, "rule object");
      proxyRule rule;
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
  json::writeSortedObject(w, rules, [](json::Writer& w, const std::optional<proxyRule>& rule) {
    if (rule) {
      writeRule(w, *rule);
    } else {
      w.null();
    }
  });
  w.endObject();
  return w.take();
}

Result<Settings> decodeSettingsFile(std::string_view text) {
  auto doc = json::parseFirst(text);
  if (!doc) return std::unexpected(doc.error());
  Settings settings;
  Status read = json::readRecord(*doc, "settings file", [&](json::ObjectReader& r) {
    r.readBool("strictUnlisted", &settings.StrictUnlisted);
    readList(r, "adminIPs", &settings.AdminIPs);
    readList(r, "trustedProxies", &settings.TrustedProxies);
  });
  if (!read) return std::unexpected(read.error());
  return settings;
}

std::string encodeSettingsFile(const Settings& settings) {
  json::Writer w(json::Writer::Style::kIndented);
  w.beginObject();
  w.key("strictUnlisted").boolean(settings.StrictUnlisted);
  if (!settings.AdminIPs.empty()) {
    w.key("adminIPs");
    writeIPEntries(w, settings.AdminIPs);
  }
  if (!settings.TrustedProxies.empty()) {
    w.key("trustedProxies");
    writeIPEntries(w, settings.TrustedProxies);
  }
  w.endObject();
  return w.take();
}

}  // namespace quaylock::store
