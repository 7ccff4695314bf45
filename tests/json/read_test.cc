/*
 * Pins down how JSON text becomes C++ values in two stages: parseFirst turns text into a value or
 * an error, then ObjectReader copies named members of an object into variables the caller owns.
 * The larger tests are tables of bodies run through one loop, where one column says whether a row
 * should succeed. Nothing is thrown for bad input: the reader keeps its first error, and the tests
 * look at it after the reads.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include "json/write.h"

namespace quaylock::json {
namespace {

// Gives one string to compare with; members come out sorted by key, so expected texts need not
// follow the order of the input.
std::string compact(const boost::json::value& v) { return Writer().value(v).take(); }

TEST(ParseFirstTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string value;  // compact form, or "" when the read fails
    std::string error;  // start of the message when it fails
  };
  // Reading stops at the end of the first value, so `{"a":1}{"b":` succeeds although its second
  // object is cut off. A number may end with the input, but "nul" or an open bracket there counts
  // as truncated. Offsets count bytes from 0: in `{"a" 1}` the `1` is the sixth byte, hence offset
  // 5.
  const Case cases[] = {
      {"{}", "{}", ""},
      {"  \r\n\t{\"a\":1} trailing text", R"({"a":1})", ""},
      {"[1,2]]]", "[1,2]", ""},
      {"{\"a\":1}{\"b\":", R"({"a":1})", ""},
      {"\"x\" \"y\"", R"("x")", ""},
      {"null", "null", ""},
      {"true false", "true", ""},
      {"123", "123", ""},
      {"123 456", "123", ""},
      {"-1.5e3", "-1500", ""},
      {"", "", "unexpected end of JSON input"},
      {"  \n ", "", "unexpected end of JSON input"},
      {"{\"a\":", "", "unexpected end of JSON input"},
      {"[1,2", "", "unexpected end of JSON input"},
      {"nul", "", "unexpected end of JSON input"},
      {"x", "", "invalid character \"x\" at offset 0"},
      {"{\"a\" 1}", "", "invalid character \"1\" at offset 5"},
      {"{'a':1}", "", "invalid character \"'\" at offset 1"},
      {"[1,]", "", "invalid character \"]\" at offset 3"},
  };
  for (const Case& c : cases) {
    auto v = parseFirst(c.in);
    // An empty expected value can mark failure because even the shortest JSON value prints as at
    // least one character.
    if (c.value.empty()) {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_TRUE(v.error().message.starts_with(c.error)) << c.in << ": " << v.error().message;
    } else {
      ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message;
      EXPECT_EQ(compact(*v), c.value) << c.in;
    }
  }
}

TEST(ParseFirstTest, InvalidUtf8DoesNotFailTheRead) {
  // Declared before the value so that it is destroyed after it, since the value is built in this
  // arena's storage.
  Arena arena;
  auto v = parseFirst("{\"name\":\"a\xff\xe2\x82z\",\"k\xc0\":1}", arena.storage());
  ASSERT_TRUE(v.has_value()) << v.error().message;
  std::string name;
  ObjectReader r(v->get_object());
  r.readString("name", &name);
  ASSERT_TRUE(r.ok());
  // Each bad byte becomes its own U+FFFD: \xff gives one and the cut-off sequence \xe2\x82 gives
  // two, so three stand between a and z.
  EXPECT_EQ(name, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(compact(*v), "{\"k\\ufffd\":1,\"name\":\"a\\ufffd\\ufffd\\ufffdz\"}");
}

// The call has to return an error instead of exhausting the stack. 500 levels must still pass,
// which is well beyond Boost.JSON's default limit of 32.
TEST(ParseFirstTest, DeepNestingIsRefusedNotFatal) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parseFirst(deep).has_value());
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parseFirst(fine).has_value());
}

struct NewUserConn {
  std::string version, op, user, run_id, proxy_name, proxy_type, remote_addr;
};

// Returns the parse error if there is one, else the first binding error, else success. The nested
// readObject calls supply the dotted path in messages, such as content.user.run_id. The results
// are copied into the strings of *out, so they outlast the arena, which ends with this call.
Status readNewUserConn(std::string_view body, NewUserConn* out) {
  Arena arena;
  auto doc = parseFirst(body, arena.storage());
  if (!doc) return std::unexpected(doc.error());
  return readRecord(*doc, "request", [&](ObjectReader& r) {
    r.readString("version", &out->version);
    r.readString("op", &out->op);
    r.readObject("content", [&](ObjectReader& content) {
      content.readObject("user", [&](ObjectReader& user) {
        user.readString("user", &out->user);
        user.readString("run_id", &out->run_id);
      });
      content.readString("proxy_name", &out->proxy_name);
      content.readString("proxy_type", &out->proxy_type);
      content.readString("remote_addr", &out->remote_addr);
    });
  });
}

TEST(ObjectReaderTest, ReadsThePluginBody) {
  NewUserConn m;
  auto s = readNewUserConn(
      R"({"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,"run_id":"6fd3"},"proxy_name":"ssh\u003c\u0026\u003e","proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}})",
      &m);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.op, "NewUserConn");
  EXPECT_EQ(m.user, "");
  EXPECT_EQ(m.run_id, "6fd3");
  EXPECT_EQ(m.proxy_name, "ssh<&>");
  EXPECT_EQ(m.proxy_type, "tcp");
  EXPECT_EQ(m.remote_addr, "203.0.113.7:51234");
}

TEST(ObjectReaderTest, BindingRules) {
  struct Case {
    const char* body;
    const char* proxy_name;  // expected value (starts as "unset")
    const char* error;       // expected message, or "" for success
  };
  const Case cases[] = {
      // Letter case does not matter; the last matching key wins.
      {R"({"content":{"PROXY_NAME":"a"}})", "a", ""},
      {R"({"CONTENT":{"Proxy_Name":"a"}})", "a", ""},
      {R"({"content":{"Proxy_Name":"b","proxy_name":"a"}})", "a", ""},
      {R"({"content":{"proxy_name":"a","Proxy_Name":"b"}})", "b", ""},
      {R"({"content":{"proxy_name":"a","proxy_name":"b"}})", "b", ""},
      // Letters whose case partner is ASCII fold too; other look-alikes not.
      {R"({"content":{"\u017Fsh":1,"proxy_name":"a","PROXY_NAME\u212A":"x"}})", "a", ""},
      {R"({"content":{"proxy_name\u0131":"x"}})", "unset", ""},
      {R"({"content":{"proxy_nam":"x","proxy_names":"y"}})", "unset", ""},
      // Missing keys and null leave the field as it was.
      {R"({})", "unset", ""},
      {R"(null)", "unset", ""},
      {R"({"content":null})", "unset", ""},
      {R"({"content":{"proxy_name":null}})", "unset", ""},
      // Unknown keys are ignored whatever they hold.
      {R"({"x":[1,{"y":null}],"content":{"z":{},"proxy_name":"a","w":false}})", "a", ""},
      // Wrong types fail the whole read.
      {R"({"content":{"remote_addr":5,"proxy_name":"a"}})", nullptr,
       "json: cannot unmarshal number into field content.remote_addr of type string"},
      {R"({"content":{"proxy_name":true}})", nullptr,
       "json: cannot unmarshal bool into field content.proxy_name of type string"},
      {R"({"content":{"user":[]}})", nullptr,
       "json: cannot unmarshal array into field content.user of type object"},
      {R"({"content":{"user":{"run_id":{}}}})", nullptr,
       "json: cannot unmarshal object into field content.user.run_id of type string"},
      {R"({"content":"x"})", nullptr,
       "json: cannot unmarshal string into field content of type object"},
      {R"({"op":1.5})", nullptr, "json: cannot unmarshal number into field op of type string"},
      {R"([{"op":"x"}])", nullptr, "json: cannot unmarshal array into value of type request"},
      {R"("text")", nullptr, "json: cannot unmarshal string into value of type request"},
  };
  for (const Case& c : cases) {
    NewUserConn m;
    // Differs from the default empty string, so a field left alone can be told from one set to "".
    m.proxy_name = "unset";
    auto s = readNewUserConn(c.body, &m);
    if (c.proxy_name != nullptr) {
      ASSERT_TRUE(s.has_value()) << c.body << ": " << s.error().message;
      EXPECT_EQ(m.proxy_name, c.proxy_name) << c.body;
    } else {
      ASSERT_FALSE(s.has_value()) << c.body;
      EXPECT_EQ(s.error().message, c.error) << c.body;
    }
  }
}

TEST(ObjectReaderTest, BoolsListsAndRawValues) {
  struct Case {
    const char* body;
    bool flag;
    std::vector<std::string> list;
    const char* error;
  };
  // Null acts differently by type: it leaves the flag as it was but empties the list, while a
  // missing key leaves both, hence {"keep"} in the row for {}. In failing rows flag and list are
  // fillers, since only the error is compared.
  const Case cases[] = {
      {R"({"flag":true,"list":["a","b"]})", true, {"a", "b"}, ""},
      {R"({"FLAG":false,"List":[]})", false, {}, ""},
      {R"({"flag":null,"list":null})", true, {}, ""},
      {R"({})", true, {"keep"}, ""},
      {R"({"list":["a",null,"c"]})", true, {"a", "", "c"}, ""},
      {R"({"flag":"true"})",
       true,
       {},
       "json: cannot unmarshal string into field flag of type bool"},
      {R"({"flag":1})", true, {}, "json: cannot unmarshal number into field flag of type bool"},
      {R"({"list":{}})",
       true,
       {},
       "json: cannot unmarshal object into field list of type list of string"},
      {R"({"list":"a"})",
       true,
       {},
       "json: cannot unmarshal string into field list of type list of string"},
      {R"({"list":["a",1]})",
       true,
       {},
       "json: cannot unmarshal number into field list of type string"},
  };
  for (const Case& c : cases) {
    auto doc = parseFirst(c.body);
    ASSERT_TRUE(doc.has_value());
    // Starting values that a read must visibly change: true against the false row, and one entry
    // that must vanish when ["a","b"] replaces the list rather than extends it.
    bool flag = true;
    std::vector<std::string> list = {"keep"};
    ObjectReader r(doc->get_object());
    // No check is needed between the two reads: the reader remembers a failure, so one ok()
    // afterwards covers both.
    r.readBool("flag", &flag);
    r.readStringArray("list", &list);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.status().error().message;
      EXPECT_EQ(flag, c.flag) << c.body;
      EXPECT_EQ(list, c.list) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.status().error().message, c.error);
    }
  }
}

TEST(ObjectReaderTest, FindTellsNullFromMissing) {
  auto doc = parseFirst(R"({"adminIPs":null,"TrustedProxies":["1.2.3.4"]})");
  ObjectReader r(doc->get_object());
  // A key holding null gives a pointer to a JSON null; a missing key gives nullptr. Letter case is
  // ignored here too, so trustedProxies finds TrustedProxies.
  ASSERT_NE(r.find("adminIPs"), nullptr);
  EXPECT_TRUE(r.find("adminIPs")->is_null());
  ASSERT_NE(r.find("trustedProxies"), nullptr);
  EXPECT_TRUE(r.find("trustedProxies")->is_array());
  EXPECT_EQ(r.find("strictUnlisted"), nullptr);
}

TEST(ObjectReaderTest, FirstFailureIsKept) {
  auto doc = parseFirst(R"({"a":1,"b":2})");
  ObjectReader r(doc->get_object());
  std::string a, b;
  r.readString("a", &a);
  r.readString("b", &b);
  // Both reads fail and this adds a third error, yet the message about field a has to survive.
  r.setError("later");
  EXPECT_EQ(r.status().error().message,
            "json: cannot unmarshal number into field a of type string");
}

}  // namespace
}  // namespace quaylock::json
