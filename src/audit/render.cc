/*
 * Builds the one-line text of an audit entry for the log. changeLogText puts the action, actor,
 * source and proxy first, then the changes as "old -> new", then the result in brackets. It
 * compares two objects key by key through field, and shows both sides whole when either present
 * side is not an object. renderForLog appends each value to the caller's string and calls itself
 * for nested ones.
 */
#include "audit/render.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/quote.h"

namespace quaylock::audit {
namespace {

// Items of a list shown in a log line; the rest are counted.
constexpr size_t kLogListItems = 10;

void renderForLog(std::string* out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out->append("none");
      break;
    case boost::json::kind::bool_:
      out->append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::string:
      out->append(quote(std::string_view(v.get_string())));
      break;
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      out->push_back('[');
      for (size_t i = 0; i < a.size() && i < kLogListItems; ++i) {
        if (i > 0) out->append(", ");
        renderForLog(out, a[i]);
      }
      // With 13 items the first 10 are shown, followed by ", and 3 more". Nested arrays are each
      // cut by their own length.
      if (a.size() > kLogListItems) {
        out->append(", and " + std::to_string(a.size() - kLogListItems) + " more");
      }
      out->push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.get_object()) {
        if (!first) out->append(", ");
        first = false;
        out->append(quote(std::string_view(k)));
        out->append(": ");
        renderForLog(out, item);
      }
      out->push_back('}');
      break;
    }
    default:
      out->append(boost::json::serialize(v));
  }
}

// Gives null for an absent side, a side that is not an object, or a missing key. The pointer leads
// into v, so it holds only while v is alive and unchanged.
const boost::json::value* field(const std::optional<boost::json::value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

}  // namespace

std::string actorForLog(std::string_view actor) {
  // Only the first colon splits: "token:a:b" keeps "token:" bare and quotes "a:b" as one piece.
  const size_t colon = actor.find(':');
  if (colon == std::string_view::npos) return std::string(actor);
  return std::string(actor.substr(0, colon + 1)) + quote(actor.substr(colon + 1));
}

std::string changeLogText(const AuditEntry& entry) {
  std::string out = entry.action + " by " + actorForLog(entry.actor);
  if (!entry.source.empty()) out += " from " + entry.source;
  if (!entry.proxy.empty()) out += ", proxy " + quote(entry.proxy);
  // The keys of both sides, in the order they first appear.
  std::vector<std::string> keys;
  for (const auto* side : {&entry.before, &entry.after}) {
    if (!*side || !(*side)->is_object()) continue;
    for (const auto& [k, v] : (*side)->get_object()) {
      if (std::find(keys.begin(), keys.end(), std::string_view(k)) == keys.end()) {
        keys.emplace_back(k);
      }
    }
  }
  // An absent side does not count here, so an object facing an absent side is still listed key by
  // key.
  const bool whole =
      (entry.before && !entry.before->is_object()) || (entry.after && !entry.after->is_object());
  std::string changes;
  if (whole) {
    // A rule added or removed: one side is null, the other the rule.
    renderForLog(&changes, entry.before.value_or(nullptr));
    changes += " -> ";
    renderForLog(&changes, entry.after.value_or(nullptr));
  } else {
    for (const std::string& k : keys) {
      if (!changes.empty()) changes += "; ";
      changes += k + ": ";
      // A key found on one side only shows "none" for the other. Equal values are printed too, as
      // nothing is compared here.
      const boost::json::value* b = field(entry.before, k);
      const boost::json::value* a = field(entry.after, k);
      renderForLog(&changes, b ? *b : boost::json::value(nullptr));
      changes += " -> ";
      renderForLog(&changes, a ? *a : boost::json::value(nullptr));
    }
  }
  // Stays empty when neither side has a key to show, and then no colon is added.
  if (!changes.empty()) out += ": " + changes;
  if (!entry.result.empty()) out += " (" + entry.result + ")";
  return out;
}

}  // namespace quaylock::audit
