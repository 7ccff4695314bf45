/*
 * Reads the list of webhook URLs into targets, using libcurl's own URL parser so that the checks
 * here and the later requests agree on scheme and host. parseTargets takes off a form prefix,
 * checks what remains and returns at the first bad entry, so the result is the whole list or an
 * error. Errors name an entry through shownURL, which leaves out path, query and credentials.
 */
#include "notify/targets.h"

#include <curl/curl.h>

#include <memory>

namespace quaylock::notify {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme, host and port libcurl reads in `url`; empty scheme: not a URL.
UrlParts partsOf(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // With flags 0 libcurl does not guess a missing scheme; such text is refused and the parts stay
  // empty.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return parts;
  const auto get = [&](CURLUPart part, std::string* out) {
    char* text = nullptr;
    // A part the URL lacks gives an error code and leaves its string empty; a port that is not
    // written out is not filled in.
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK) {
      *out = text;
      curl_free(text);
    }
  };
  get(CURLUPART_SCHEME, &parts.scheme);
  get(CURLUPART_HOST, &parts.host);
  get(CURLUPART_PORT, &parts.port);
  return parts;
}

}  // namespace

std::string shownURL(std::string_view url) {
  const UrlParts parts = partsOf(std::string(url));
  if (parts.scheme.empty() || parts.host.empty()) return "(not a URL)";
  return parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port) + "/…";
}

Result<std::vector<Target>> parseTargets(std::string_view list) {
  std::vector<Target> targets;
  size_t at = 0;
  int n = 0;
  while (at < list.size()) {
    const size_t end = std::min(list.find_first_of(" ,\t\n", at), list.size());
    std::string_view entry = list.substr(at, end - at);
    // Steps over the separator. After the last entry this is one past the size, which ends the
    // loop.
    at = end + 1;
    // A comma followed by a space gives an empty entry between them; it is skipped before n counts
    // it.
    if (entry.empty()) continue;
    ++n;
    Target target;
    // "ntfy+https://…": the form before the scheme, a plain URL the JSON one.
    const size_t plus = entry.find('+');
    // Only a + before the first colon marks a form; one further on belongs to the URL's path or
    // query. Without a colon find gives npos, and any + counts.
    if (plus != std::string_view::npos && plus < entry.find(':')) {
      const std::string_view form = entry.substr(0, plus);
      entry.remove_prefix(plus + 1);
      // Only these two prefixes are taken: "json+" is refused like an unknown one, since JSON is
      // what an entry without a prefix gets.
      if (form == kFormNames[static_cast<size_t>(Form::kNtfy)]) {
        target.form = Form::kNtfy;
      } else if (form == kFormNames[static_cast<size_t>(Form::kChat)]) {
        target.form = Form::kChat;
      } else {
        return fail("entry " + std::to_string(n) + " (" + shownURL(entry) +
                    "): " + std::string(form) +
                    "+ is not a form of body (ntfy+ and chat+ are; a plain URL gets JSON)");
      }
    }
    const std::string which = "entry " + std::to_string(n) + " (" + shownURL(entry) + ")";
    target.url = std::string(entry);
    target.shown = shownURL(entry);
    const UrlParts parts = partsOf(target.url);
    if (parts.scheme != "https" && parts.scheme != "http") {
      return fail(which + " is not an http:// or https:// URL");
    }
    if (parts.host.empty()) return fail(which + " has no host");
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace quaylock::notify
