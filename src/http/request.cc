/*
 * Answers lookups on a parsed request by scanning its target and header fields anew on each call;
 * nothing is cached or changed. Path, query and header results are views into the text the request
 * refers to, while query values and cookies come back as strings of their own.
 */
#include "http/request.h"

#include "http/ascii.h"
#include "http/url_text.h"

namespace quaylock::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A cookie value with its surrounding double quotes removed; nullopt when it
// holds a byte no cookie value may hold.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around; the loop below then rejects it.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

// The target without "scheme://authority" when it came in absolute form.
std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  std::string_view rest = target.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?");
  return path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
}

}  // namespace

std::string_view targetPath(std::string_view target) {
  std::string_view t = originForm(target);
  return t.substr(0, t.find('?'));
}

std::string_view Request::rawQuery() const {
  size_t q = target_.find('?');
  return q == std::string_view::npos ? std::string_view() : target_.substr(q + 1);
}

bool Request::hasQuery() const { return target_.find('?') != std::string_view::npos; }

std::optional<std::string> Request::queryValue(std::string_view name) const {
  return findQueryValue(rawQuery(), name);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  if (!isToken(name)) return std::nullopt;
  for (const Field& f : fields_) {
    if (!equalsIgnoreCase(f.name, "cookie")) continue;
    std::string_view line = trim(f.value);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      // Cookie names compare exactly, unlike header names. Without "=" the whole part is the name
      // and the value is empty.
      if (trim(part.substr(0, eq)) != name) continue;
      std::string_view raw =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // A value with a forbidden byte does not end the search: a later cookie of the same name,
      // even in another Cookie field, can still answer.
      if (auto value = cookieValue(raw)) return std::string(*value);
    }
  }
  return std::nullopt;
}

}  // namespace quaylock::http
