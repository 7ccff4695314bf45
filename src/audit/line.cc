/*
 * Turns an audit entry into a single JSON object and reads such lines back into values. auditLine
 * drives one writer from start to end, taking the timestamp from auditTime and handing the same
 * writer to writeInOrder for the before and after values. entriesOf goes the other way and keeps
 * the lines that parse to an object.
 */
#include "audit/line.h"

#include <cstdio>
#include <utility>

#include "base/error.h"
#include "json/read.h"

namespace quaylock::audit {

std::string auditTime(Time t) {
  std::string whole = formatRFC3339(Time{t.seconds, 0});  // ...:05Z
  char millis[8];
  // Integer division cuts off the rest, so 999,999,999 ns gives .999 and never carries into the
  // seconds.
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(t.nanos / 1'000'000));
  whole.insert(whole.size() - 1, millis);
  return whole;
}

void writeInOrder(json::Writer& w, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& [k, v] : value.get_object()) {
        w.key(std::string_view(k));
        writeInOrder(w, v);
      }
      w.endObject();
      break;
    case boost::json::kind::array:
      w.beginArray();
      // Elements take the same walk, since an object inside an array must keep its key order too.
      for (const boost::json::value& v : value.get_array()) writeInOrder(w, v);
      w.endArray();
      break;
    default:
      w.value(value);
  }
}

std::string auditLine(const AuditEntry& entry, Time t) {
  json::Writer w;
  w.beginObject();
  w.key("time").string(auditTime(t));
  w.key("actor").string(entry.actor);
  w.key("source").string(entry.source);
  w.key("action").string(entry.action);
  if (!entry.proxy.empty()) w.key("proxy").string(entry.proxy);
  // Tests presence, not content: a before that holds JSON null still gets its key.
  if (entry.before) {
    w.key("before");
    writeInOrder(w, *entry.before);
  }
  if (entry.after) {
    w.key("after");
    writeInOrder(w, *entry.after);
  }
  if (!entry.result.empty()) w.key("result").string(entry.result);
  if (entry.count > 0) w.key("count").number(entry.count);
  w.endObject();
  return w.take();
}

std::vector<boost::json::value> entriesOf(const std::vector<std::string>& lines) {
  std::vector<boost::json::value> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    Result<boost::json::value> v = json::parseFirst(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quaylock::audit
