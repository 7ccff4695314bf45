#include "store/store.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"

namespace quaylock::store {
namespace {

// Unicode upper-casing needs the tables of a UTF-8 locale; without one only
// ASCII letters change.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  locale_t loc = utf8Locale();
  if (loc == locale_t(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// Trimmed and upper-cased, invalid bytes becoming U+FFFD.
std::string cleanCountry(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    runes.push_back(r.valid ? r.value : utf8::kReplacement);
    i += r.size;
  }
  size_t begin = 0, end = runes.size();
  while (begin < end && utf8::isSpace(runes[begin])) ++begin;
  while (end > begin && utf8::isSpace(runes[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) utf8::append(&out, toUpper(runes[i]));
  return out;
}

}  // namespace

std::vector<std::string> NormalizeCountryList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string code = cleanCountry(t);
    if (code.size() != 2) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == code;
    if (!seen) out.push_back(std::move(code));
  }
  return out;
}

void migrateRuleFlags(ProxyRule* rule) {
  if (rule == nullptr) return;
  if (rule->ip_whitelist || rule->geo_restrict) {
    rule->open_access = false;
    return;
  }
  if (rule->open_access) return;
  rule->ip_whitelist = true;
  rule->geo_restrict = !NormalizeCountryList(rule->allowed_countries).empty();
  rule->open_access = false;
}

std::string genToken() {
  std::optional<std::string> token = randomHex(24);
  if (!token) {
    log::line("secure random source failed");
    std::abort();
  }
  return std::move(*token);
}

namespace {

// Versions are unique across every store of the process, so that a thread's
// cached snapshot can never be taken for one of another store.
std::atomic<uint64_t> next_version{1};

struct ReaderCache {
  const Store* store = nullptr;
  uint64_t version = 0;
  Snapshot snapshot;
};

thread_local ReaderCache reader_cache;

}  // namespace

Store::Store() { setCurrent(std::make_shared<const Policy>()); }

Snapshot Store::snapshot() const {
  ReaderCache& cache = reader_cache;
  if (cache.store == this && cache.version == version_.load(std::memory_order_acquire)) {
    return cache.snapshot;
  }
  Snapshot old;  // let go after the lock
  std::lock_guard lock(current_mu_);
  old = std::exchange(cache.snapshot, current_);
  cache.store = this;
  cache.version = version_.load(std::memory_order_relaxed);
  return cache.snapshot;
}

void Store::setCurrent(Snapshot next) {
  Snapshot old;  // let go after the lock
  std::lock_guard lock(current_mu_);
  old = std::exchange(current_, std::move(next));
  version_.store(next_version.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

void Store::publish(PolicyDraft&& draft) {
  if (!draft.changed()) return;
  setCurrent(std::move(draft).build());
}

void Store::replaceRules(RuleMap rules) {
  auto table = std::make_shared<RuleTable>();
  for (auto& [name, rule] : rules) {
    if (!rule) {
      table->emplace(name, nullptr);
      continue;
    }
    migrateRuleFlags(&*rule);
    table->emplace(name, std::make_shared<const CompiledRule>(std::move(*rule)));
  }
  std::lock_guard lock(write_mu_);
  Snapshot base = snapshot();
  setCurrent(std::make_shared<const Policy>(std::move(table), base->settingsPtr()));
}

void Store::replaceSettings(Settings settings) {
  auto compiled = std::make_shared<const CompiledSettings>(std::move(settings));
  std::lock_guard lock(write_mu_);
  Snapshot base = snapshot();
  setCurrent(std::make_shared<const Policy>(base->rulesPtr(), std::move(compiled)));
}

}  // namespace quaylock::store
