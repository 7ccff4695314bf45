/*
 * Turns JSON text into a Boost.JSON value and copies members of an object into variables the
 * caller supplies. parseFirst yields the value or a syntax message; an ObjectReader then finds
 * each field by name, checks its kind and assigns it. The typed reads return at once when an error
 * is already stored, so a caller can issue them in a row and ask status() at the end. Variables
 * assigned before the failure keep their new values.
 */
#include "json/read.h"

#include <boost/json/parser.hpp>
#include <cmath>

#include "base/fold.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "json/texts.h"

namespace quaylock::json {
namespace {

// Deep enough for any document the service reads, shallow enough that
// nesting cannot exhaust memory.
constexpr std::size_t kMaxDepth = 1000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An offset at or past the end means the text ran out, so no character is named. Otherwise one
// byte is quoted: offset 5 in {"a":x} names x.
std::string syntaxError(std::string_view text, std::size_t offset,
                        const boost::system::error_code& ec) {
  std::size_t end = offset;
  if (end > text.size()) end = text.size();
  if (end == text.size()) return std::string(kUnexpectedEnd);
  std::string msg = std::string(kInvalidCharacter) + quote(text.substr(end, 1));
  msg += std::string(kAtOffset) + std::to_string(end) + " (" + ec.message() + ")";
  return msg;
}

}  // namespace

Result<boost::json::value> parseFirst(std::string_view text, boost::json::storage_ptr storage) {
  std::size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start == text.size()) return fail(std::string(kUnexpectedEnd));

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Lets malformed bytes through the parser; text() replaces them when a string field is read.
  options.allow_invalid_utf8 = true;
  // Scratch space for the parser, declared before it so that it is destroyed after it. The
  // finished value lives in the caller's storage instead, which reset() hands over.
  unsigned char temp[512];
  boost::json::parser parser(boost::json::storage_ptr(), options, temp, sizeof temp);
  parser.reset(std::move(storage));
  boost::system::error_code ec;
  // The count starts at `start`, so the two are added to report an offset into the caller's whole
  // text: two leading spaces and a count of 5 give 7.
  std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  // The parser stops after one complete value; the end of the text also
  // ends a value (a number), and a value cut short is an error.
  if (ec) return fail(syntaxError(text, start + used, ec));
  return parser.release();
}

std::string_view kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string text(std::string_view json_string) {
  if (utf8::isValid(json_string)) return std::string(json_string);
  return utf8::toValid(json_string);
}

std::string unmarshalValueError(const boost::json::value& value, std::string_view type_name) {
  std::string msg(kCannotUnmarshal);
  msg += kindName(value);
  msg += kIntoValueOfType;
  msg += type_name;
  return msg;
}

// Only a reference to the object is kept, so the object must outlive the reader.
ObjectReader::ObjectReader(const boost::json::object& object, std::string path)
    : object_(object), path_(std::move(path)) {}

// Scans to the end without stopping at a match, because a later match must replace an earlier one.
// The pointer refers into the object itself, not to a copy.
const boost::json::value* ObjectReader::find(std::string_view name) const {
  const boost::json::value* found = nullptr;
  for (const auto& member : object_) {
    if (equalFold(member.key(), name, Fold::kAsciiPartners)) found = &member.value();
  }
  return found;
}

std::string ObjectReader::fieldPath(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  std::string p = path_;
  p.push_back('.');
  p.append(name);
  return p;
}

void ObjectReader::setError(std::string message) {
  if (!error_) error_ = std::move(message);
}

void ObjectReader::typeError(std::string_view name, const boost::json::value& value,
                             std::string_view type) {
  std::string msg(kCannotUnmarshal);
  msg += kindName(value);
  msg += kIntoField;
  msg += fieldPath(name);
  msg += kOfType;
  msg += type;
  setError(std::move(msg));
}

Status ObjectReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

void ObjectReader::readString(std::string_view name, std::string* out) {
  if (!ok()) return;
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return typeError(name, *v, type::kString);
  *out = text(v->get_string());
}

void ObjectReader::readBool(std::string_view name, bool* out) {
  if (!ok()) return;
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return typeError(name, *v, type::kBool);
  *out = v->get_bool();
}

void ObjectReader::readInt(std::string_view name, int64_t* out) {
  if (!ok()) return;
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (v->is_int64()) {
    *out = v->get_int64();
    return;
  }
  // Anything that is neither int64 nor double, including a uint64 too large for int64, becomes 0.5
  // so that the whole-number test rejects it. Thus 1.0 gives 1, while 1.5 fails. The 9e18 bound
  // lies below 2^63 (about 9.22e18), which keeps the cast defined.
  const double d = v->is_double() ? v->get_double() : 0.5;
  if (d != std::trunc(d) || d < -9e18 || d > 9e18) return typeError(name, *v, type::kInt);
  *out = static_cast<int64_t>(d);
}

void ObjectReader::readStringArray(std::string_view name, std::vector<std::string>* out) {
  if (!ok()) return;
  const boost::json::value* v = find(name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->clear();
    return;
  }
  if (!v->is_array()) return typeError(name, *v, type::kListOfString);
  // Filled separately and moved out only at the end, so a bad element leaves the caller's list
  // untouched.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& element : v->get_array()) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(text(element.get_string()));
    } else {
      // The message carries the list's field path and the element's kind, without an index.
      return typeError(name, element, type::kString);
    }
  }
  *out = std::move(list);
}

}  // namespace quaylock::json
