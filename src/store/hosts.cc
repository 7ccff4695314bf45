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

namespace {

// Each byte as a request host keeps it: lower-cased; 0 for the bytes that
// make a value name no listed host (a list, an IPv6 literal in brackets).
constexpr std::array<char, 256> kHostBytes = [] {
  std::array<char, 256> t{};
  for (int c = 1; c < 256; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  t[static_cast<unsigned char>(',')] = 0;
  t[static_cast<unsigned char>('[')] = 0;
  return t;
}();

}  // namespace

std::string_view requestHost(std::string_view value, HostBuffer& buffer) {
  // One pass: header values come trimmed of their own white space by the
  // parser, so only spaces and tabs at the ends are skipped here.
  size_t begin = 0, end = value.size();
  while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
  while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
  size_t n = 0, i = begin;
  for (; i < end; ++i) {
    const char c = kHostBytes[static_cast<unsigned char>(value[i])];
    if (c == 0) return {};
    if (c == ':') break;
    if (n == buffer.size()) return {};
    buffer[n++] = c;
  }
  // A port is digits; a second colon is a bare IPv6 address, never a name.
  for (size_t p = i + 1; p < end; ++p) {
    if (value[p] < '0' || value[p] > '9') return {};
  }
  if (n > 0 && buffer[n - 1] == '.') --n;
  return {buffer.data(), n};
}

namespace {

// FNV-1a over the bytes from the last to the first.
constexpr uint64_t kHashStart = 14695981039346656037ull;
constexpr uint64_t kHashPrime = 1099511628211ull;

uint64_t hashStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kHashPrime; }

uint64_t hashName(std::string_view name) {
  uint64_t h = kHashStart;
  for (size_t i = name.size(); i-- > 0;) h = hashStep(h, name[i]);
  return h;
}

// The most labels a name of kMaxHostLength characters can have.
constexpr size_t kMaxLabels = kMaxHostLength / 2 + 1;

}  // namespace

void HostTable::Names::insert(uint64_t hash, const Choice& choice) {
  // At most half full, so that a probe ends soon at a free slot.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.choice.name != nullptr) insert(slot.hash, slot.choice);
    }
  }
  const std::string_view key = choice.pattern.starts_with(kWildcard)
                                   ? choice.pattern.substr(kWildcard.size())
                                   : choice.pattern;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.choice.name == nullptr) {
      slot = {hash, key, choice};
      ++used_;
      return;
    }
    if (slot.hash == hash && slot.key == key) return;
  }
}

const HostTable::Choice* HostTable::Names::find(uint64_t hash, std::string_view key) const {
  if (used_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.choice.name == nullptr) return nullptr;
    if (slot.hash == hash && slot.key == key) return &slot.choice;
  }
}

size_t HostTable::size() const { return exact_.size() + wildcards_.size(); }

void HostTable::add(const std::string& name, const CompiledRule& rule) {
  for (const std::string& pattern : rule.rule().hosts) {
    const Choice choice{&name, &rule, pattern};
    if (pattern.starts_with(kWildcard)) {
      wildcards_.insert(hashName(std::string_view(pattern).substr(kWildcard.size())), choice);
    } else {
      exact_.insert(hashName(pattern), choice);
    }
  }
}

const HostTable::Choice* HostTable::find(std::string_view host) const {
  if (host.size() > kMaxHostLength) return nullptr;
  // From the end: the hash of the name below each dot, shortest first, then
  // the host's own.
  struct Below {
    size_t at;
    uint64_t hash;
  };
  std::array<Below, kMaxLabels> below;
  size_t labels = 0;
  uint64_t h = kHashStart;
  for (size_t i = host.size(); i-- > 0;) {
    if (host[i] == '.' && labels < below.size()) below[labels++] = {i + 1, h};
    h = hashStep(h, host[i]);
  }
  if (const Choice* exact = exact_.find(h, host)) return exact;
  // The longest name below a label first: the most specific wildcard.
  for (size_t k = labels; k-- > 0;) {
    if (const Choice* c = wildcards_.find(below[k].hash, host.substr(below[k].at))) return c;
  }
  return nullptr;
}

const HostTable::Choice* HostTable::findPattern(std::string_view pattern) const {
  if (pattern.starts_with(kWildcard)) {
    const std::string_view below = pattern.substr(kWildcard.size());
    return wildcards_.find(hashName(below), below);
  }
  return exact_.find(hashName(pattern), pattern);
}

}  // namespace quaylock::store
