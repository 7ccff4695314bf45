#include "store/hosts.h"

#include <algorithm>
#include <map>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "store/state.h"

namespace quaylock::store {
namespace {

constexpr std::string_view kWildcard = "*.";

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Lower-case labels as normalizeHostPattern() takes them.
bool isName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostLength) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, isLabelChar)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::string> normalizeHostPattern(std::string_view text) {
  std::string out(utf8::trimSpace(text));
  for (char& c : out) c = asciiLower(c);
  if (out.ends_with('.') && out.size() > 1) out.pop_back();
  const std::string_view name =
      out.starts_with(kWildcard) ? std::string_view(out).substr(kWildcard.size()) : out;
  if (!isName(name)) return fail("hosts: " + quote(text) + " is not a host name or *.name");
  return out;
}

Result<std::vector<std::string>> normalizeHostPatterns(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    Result<std::string> pattern = normalizeHostPattern(text);
    if (!pattern) return std::unexpected(pattern.error());
    if (std::ranges::find(out, *pattern) == out.end()) out.push_back(std::move(*pattern));
  }
  return out;
}

Status checkHostsUnique(const std::vector<RuleHosts>& rules) {
  std::map<std::string_view, std::string_view, std::less<>> owner;
  for (const RuleHosts& r : rules) {
    for (const std::string& pattern : *r.hosts) {
      auto [it, added] = owner.emplace(pattern, r.name);
      if (!added && it->second != r.name) {
        return fail("host already used by rule " + std::string(it->second) + ": " + pattern);
      }
    }
  }
  return {};
}

std::string_view requestHost(std::string_view value, HostBuffer& buffer) {
  std::string_view host = utf8::trimSpace(value);
  if (host.empty() || host.front() == '[' || host.find(',') != std::string_view::npos) return {};
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // A bare IPv6 address has several colons; a port is digits after one.
    const std::string_view port = host.substr(colon + 1);
    if (host.find(':') != colon ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > buffer.size()) return {};
  for (size_t i = 0; i < host.size(); ++i) buffer[i] = asciiLower(host[i]);
  return {buffer.data(), host.size()};
}

void HostTable::add(const std::string& name, const CompiledRule& rule) {
  for (const std::string& pattern : rule.rule().hosts) {
    const Choice choice{&name, &rule, pattern};
    if (pattern.starts_with(kWildcard)) {
      wildcards_.try_emplace(std::string_view(pattern).substr(kWildcard.size()), choice);
    } else {
      exact_.try_emplace(pattern, choice);
    }
  }
}

const HostTable::Choice* HostTable::find(std::string_view host) const {
  if (auto it = exact_.find(host); it != exact_.end()) return &it->second;
  if (wildcards_.empty()) return nullptr;
  // The names below each label, longest first: the most specific wildcard.
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (auto it = wildcards_.find(host.substr(dot + 1)); it != wildcards_.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

const HostTable::Choice* HostTable::findPattern(std::string_view pattern) const {
  const bool wildcard = pattern.starts_with(kWildcard);
  const auto& map = wildcard ? wildcards_ : exact_;
  auto it = map.find(wildcard ? pattern.substr(kWildcard.size()) : pattern);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace quaylock::store
