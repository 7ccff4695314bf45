#include "access/new_user_conn.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/fold.h"
#include "json/read.h"

namespace quaylock::access {
namespace {

// Must match json::parseFirst: the same parser core with the same options
// accepts the same texts.
constexpr std::size_t kMaxDepth = 1000;
// No key longer than this folds onto one of the names read here.
constexpr std::size_t kMaxKey = 64;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a key names the field `name` (ASCII), as the document reader
// matches them (Fold::kAsciiPartners). An ASCII letter matches only its own
// two cases, and a key as long as the name matches only in ASCII (a letter
// of more than one byte would leave it short of letters). A longer key can
// match only through a letter that folds onto an ASCII one, and only i, k
// and s have such letters: whether a name has one is worked out once.
struct FieldName {
  template <size_t N>
  constexpr FieldName(const char (&t)[N])  // NOLINT: made from literals
      : text(t, N - 1) {
    for (char c : text) {
      c = static_cast<char>(c | 0x20);  // lower case, for letters
      partners = partners || c == 'i' || c == 'k' || c == 's';
    }
  }
  std::string_view text;
  bool partners = false;
};

bool keyMatches(std::string_view key, const FieldName& name) {
  if (key == name.text) return true;  // as frps writes them
  if (key.size() == name.text.size()) return equalsIgnoreCase(key, name.text);
  if (key.size() < name.text.size() || !name.partners) return false;
  return equalFold(key, name.text, Fold::kAsciiPartners);
}

// One field as the document reader sees it. When several keys match the
// field, the document keeps each exact key once, at its first place and with
// its last value, and the reader takes the last of those keys that matches:
// so a value counts when its exact key is the latest new spelling seen, or
// repeats that spelling.
struct Field {
  std::string key;                 // the spelling whose value counts
  std::vector<std::string> older;  // spellings seen before it
  bool seen = false;

  // Whether a value under `spelling` now decides the field.
  bool counts(std::string_view spelling) {
    if (seen && spelling == key) return true;
    if (std::find(older.begin(), older.end(), spelling) != older.end()) return false;
    if (seen) older.push_back(std::move(key));
    key.assign(spelling);
    seen = true;
    return true;
  }
};

struct StringField : Field {
  std::string value;  // raw JSON text; empty for null or no value
  bool wrong_type = false;

  void clearValue() {
    value.clear();
    wrong_type = false;
  }
};

// The SAX handler: follows the document's nesting and keeps only the values
// that the document reader would look at.
class Reader {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  // The document's verdict once parsed without a syntax error.
  bool ok() const {
    if (document_ == Kind::kNull) return true;
    if (document_ != Kind::kObject) return false;
    if (content_ == Kind::kNull || content_ == Kind::kNone) return true;
    if (content_ != Kind::kObject) return false;
    return std::none_of(fields_.begin(), fields_.end(),
                        [](const StringField& f) { return f.wrong_type; });
  }
  NewUserConnContent take() {
    NewUserConnContent out;
    if (content_ != Kind::kObject) return out;
    out.proxy_name = json::text(fields_[0].value);
    out.proxy_name_alt = json::text(fields_[1].value);
    out.remote_addr = json::text(fields_[2].value);
    return out;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (skip_ > 0) return ++skip_, true;
    switch (next_) {
      case Slot::kDocument:
        document_ = Kind::kObject;
        break;
      case Slot::kContent:
        content_ = Kind::kObject;
        in_content_ = true;
        break;
      default:
        other();
        skip_ = 1;
    }
    next_ = Slot::kNone;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    if (skip_ > 0) return --skip_, true;
    in_content_ = false;  // the content object, or the document, ended
    return true;
  }
  bool on_array_begin(error_code&) {
    if (skip_ > 0) return ++skip_, true;
    other();
    skip_ = 1;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    if (skip_ > 0) --skip_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (skip_ == 0) appendKey(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (skip_ > 0) return true;
    // A key comes in parts only where the parser had to copy it.
    if (key_size_ > 0) appendKey(s);
    next_ = Slot::kNone;
    if (!key_too_long_) {
      const std::string_view key =
          key_size_ > 0 ? std::string_view(key_.data(), key_size_) : std::string_view(s);
      if (in_content_) {
        static constexpr std::array<FieldName, 3> kNames{"proxy_name", "proxyName", "remote_addr"};
        for (size_t i = 0; i < kNames.size(); ++i) {
          if (keyMatches(key, kNames[i]) && fields_[i].counts(key)) {
            fields_[i].clearValue();
            next_ = static_cast<Slot>(static_cast<int>(Slot::kProxyName) + i);
          }
        }
      } else if (static constexpr FieldName kContent{"content"};
                 keyMatches(key, kContent) && content_key_.counts(key)) {
        // A later "content" replaces what an earlier one held.
        content_ = Kind::kNone;
        for (StringField& f : fields_) f = StringField();
        next_ = Slot::kContent;
      }
    }
    key_size_ = 0;
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (skip_ == 0) appendString(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (skip_ > 0) return true;
    appendString(s);
    if (!isField(next_)) other();
    next_ = Slot::kNone;
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(); }
  bool on_double(double, string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) {
    if (skip_ > 0) return true;
    if (next_ == Slot::kDocument) document_ = Kind::kNull;
    if (next_ == Slot::kContent) content_ = Kind::kNull;
    // A null field reads as no value: it was cleared when its key came.
    next_ = Slot::kNone;
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Kind : uint8_t { kNone, kNull, kObject, kOther };
  // Where the value that starts next goes.
  enum class Slot : uint8_t { kNone, kDocument, kContent, kProxyName, kProxyNameAlt, kRemoteAddr };

  static bool isField(Slot s) { return s >= Slot::kProxyName; }
  StringField& field(Slot s) {
    return fields_[static_cast<int>(s) - static_cast<int>(Slot::kProxyName)];
  }

  // A value that is not what its place may hold.
  void other() {
    if (next_ == Slot::kDocument) document_ = Kind::kOther;
    if (next_ == Slot::kContent) content_ = Kind::kOther;
    if (isField(next_)) field(next_).wrong_type = true;
  }
  bool scalar() {
    if (skip_ > 0) return true;
    other();
    next_ = Slot::kNone;
    return true;
  }
  void appendKey(string_view s) {
    if (key_too_long_ || key_size_ + s.size() > key_.size()) {
      key_too_long_ = true;
      return;
    }
    std::copy(s.begin(), s.end(), key_.begin() + static_cast<std::ptrdiff_t>(key_size_));
    key_size_ += s.size();
  }
  void appendString(string_view s) {
    if (isField(next_)) field(next_).value.append(s.data(), s.size());
  }

  Slot next_ = Slot::kDocument;
  int skip_ = 0;  // depth inside a container nobody reads
  bool in_content_ = false;
  Kind document_ = Kind::kNone;
  Kind content_ = Kind::kNone;
  Field content_key_;
  std::array<StringField, 3> fields_;
  std::array<char, kMaxKey> key_;
  std::size_t key_size_ = 0;
  bool key_too_long_ = false;
};

}  // namespace

Result<NewUserConnContent> readNewUserConn(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && isJsonSpace(body[start])) ++start;
  if (start == body.size()) return fail("invalid body");
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Reader> parser(options);
  boost::system::error_code ec;
  parser.write_some(false, body.data() + start, body.size() - start, ec);
  if (ec || !parser.handler().ok()) return fail("invalid body");
  return parser.handler().take();
}

}  // namespace quaylock::access
