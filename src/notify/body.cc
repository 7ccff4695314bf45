/*
 * Turns an event into the body and headers of the request a receiver gets. render builds the
 * sentence first, since each form carries it, then shapes body and headers by form, and signs
 * last, once the body is final. Details particular to a kind are looked up by field name, so the
 * wording depends on the names the events are raised with. Nothing is kept between calls.
 */
#include "notify/body.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "base/hex.h"
#include "json/write.h"

namespace quaylock::notify {
namespace {

using events::Kind;

// A missing field reads as the empty string, so the empty() tests in sentence treat a field left
// out and a field sent empty alike.
std::string fieldText(const events::Event& event, std::string_view name) {
  const events::Field* f = event.field(name);
  return f != nullptr ? f->value : std::string();
}

}  // namespace

// Each kind has its own case and there is no default, so a compiler that warns about unhandled
// enum values points here when a kind is added.
std::string sentence(const events::Event& e) {
  const std::string& proxy = e.proxy;
  const std::string& address = e.address;
  switch (e.kind) {
    case Kind::kAccessRequested: {
      const std::string note = fieldText(e, "note");
      // The note ends the sentence as it came, with no full stop added after it.
      return address + " asked for access to " + proxy +
             (note.empty() ? "." : ", writing: " + note);
    }
    case Kind::kRequestApproved:
    case Kind::kRequestRefused: {
      const std::string by = fieldText(e, "by");
      return "The request of " + address + " for access to " + proxy + " was " +
             (e.kind == Kind::kRequestApproved ? "approved" : "refused") +
             (by.empty() ? "." : " by " + by + ".");
    }
    case Kind::kAddressAdded:
    case Kind::kAddressRenewed: {
      const std::string previous = fieldText(e, "previous");
      const std::string expires = fieldText(e, "expires_at");
      // The optional parts are joined before the final full stop: a renewal with both fields set
      // reads "... in place of <previous>, until <expires_at>.", and with neither it stops after
      // the proxy. An added address names no previous one even if the field is there.
      std::string s = "Self-service added " + address + " to " + proxy;
      if (e.kind == Kind::kAddressRenewed && !previous.empty()) s += " in place of " + previous;
      if (!expires.empty()) s += ", until " + expires;
      return s + ".";
    }
    case Kind::kRefusalBurst:
      return proxy + " refused " + fieldText(e, "threshold") +
             " requests within a minute (the last from " + address + ").";
    case Kind::kGeoFailing:
      return "Geolocation lookups are failing (" + fieldText(e, "cause") +
             "): country checks refuse what they cannot look up.";
    case Kind::kStoreUnavailable:
      return "The policy store is unavailable (" + fieldText(e, "cause") +
             "): decisions go on with the policy in force, changes are refused.";
    case Kind::kStoreAvailable:
      return "The policy store is available again: changes are taken again.";
    case Kind::kStoreTooLarge:
      return "The policy store is too large: " + fieldText(e, "message") + ".";
    case Kind::kDnsFailing:
      // For this kind the event's address holds a DNS name.
      return "The DNS name " + address + " fails to resolve (" + fieldText(e, "cause") + ").";
    case Kind::kEntryExpiring:
      return "The self-service entry " + address + " of " + proxy + " expires at " +
             fieldText(e, "expires_at") + ".";
  }
  return {};  // not reached: every kind has its case
}

std::string title(const events::Event& event) {
  std::string words(events::kindName(event.kind));
  for (char& c : words) {
    if (c == '.' || c == '_') c = ' ';
  }
  return "quaylock: " + words;
}

std::string signature(std::string_view secret, std::string_view body) {
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL makes; SHA-256 sets size to 32, which
  // gives 64 hex characters.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &size);
  return hexLower(mac, size);
}

Request render(const events::Event& e, Form form, std::string_view console_url,
               std::string_view secret) {
  Request r;
  const std::string text = sentence(e);
  switch (form) {
    case Form::kJson: {
      json::Writer w;
      w.beginObject();
      w.key("kind").string(events::kindName(e.kind));
      w.key("proxy").string(e.proxy);
      w.key("address").string(e.address);
      w.key("time").string(formatRFC3339Seconds(e.time));
      w.key("text").string(text);
      if (!console_url.empty()) w.key("console").string(console_url);
      // Writer keeps the order it is given, so the kind's own fields come after the fixed keys, in
      // the order the event holds them.
      for (const events::Field& f : e.fields) {
        w.key(f.name);
        // Numbers are held as text and written without quotes: "5" becomes 5. Text that does not
        // start with a number would come out as 0.
        if (f.number) {
          w.number(static_cast<int64_t>(std::strtoll(f.value.c_str(), nullptr, 10)));
        } else {
          w.string(f.value);
        }
      }
      w.endObject();
      r.body = w.take();
      r.headers.emplace_back("Content-Type", "application/json");
      break;
    }
    case Form::kNtfy:
      r.body = text;
      if (!console_url.empty()) r.headers.emplace_back("Click", std::string(console_url));
      r.headers.emplace_back("Title", title(e));
      r.headers.emplace_back("Tags", std::string(events::kindName(e.kind)));
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      break;
    case Form::kChat: {
      json::Writer w;
      // This form has no key for a link, so the console URL is added to the sentence itself.
      const std::string shown = console_url.empty() ? text : text + " " + std::string(console_url);
      w.beginObject().key("text").string(shown).key("content").string(shown).endObject();
      r.body = w.take();
      r.headers.emplace_back("Content-Type", "application/json");
      break;
    }
  }
  // The signature covers the body exactly as it is sent, so nothing may change r.body after this
  // point.
  if (!secret.empty()) {
    r.headers.emplace_back("X-Quaylock-Signature", "sha256=" + signature(secret, r.body));
  }
  return r;
}

}  // namespace quaylock::notify
