/*
 * Reads typed records out of JSON through RecordReader and checks the values or the exact error
 * text. A read function asks for its members one after another without checking for faults; the
 * reader keeps the fault, and finish reports it. A record may be written as an object or as an
 * array, and for arrays the order of the calls is the order of the elements, so moving a call
 * changes the accepted input. Records read from a parsed document give line and column, those from
 * a plain value do not.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kiv::json {
namespace {

struct Scope {
  std::string product, environment, principal, resource;
  uint64_t epoch = 0;
};

// The order of these calls is part of the format: it fixes the array form ["p","e","u","r",7], the
// order of names in "expected one of" and which missing field is reported first.
Scope read_scope(RecordReader& r) {
  Scope s;
  s.product = r.required<std::string>("product");
  s.environment = r.required<std::string>("environment");
  s.principal = r.required<std::string>("principal");
  s.resource = r.required<std::string>("resource");
  s.epoch = r.required<uint64_t>("epoch");
  return s;
}

struct Limits {
  std::optional<uint64_t> rounds;
  std::optional<uint32_t> refreshes;
  std::optional<uint64_t> timeout;
};

// In object form a nullable member may be null or absent, and both leave the optional empty. In
// array form its place must be filled, if only with null.
Limits read_limits(RecordReader& r) {
  Limits l;
  l.rounds = r.nullable<uint64_t>("max_tool_rounds");
  l.refreshes = r.nullable<uint32_t>("max_auth_refreshes");
  l.timeout = r.nullable<uint64_t>("host_timeout_ms");
  return l;
}

struct Tool {
  std::string name, description;
  Value schema;
};

struct OpenParams {
  Scope scope;
  std::string origin;
  // Position of the chosen name in the list given to required_enum: 0 for json, 1 for sse.
  size_t mode = 0;
  std::vector<Tool> tools;
  Limits limits;
};

OpenParams read_open(RecordReader& r) {
  OpenParams p;
  p.scope = r.required_record("scope", "ProductScope", read_scope);
  p.origin = r.required<std::string>("origin");
  p.mode = r.required_enum("response_mode", {"json", "sse"});
  p.tools = r.defaulted_list("tools", "ProductToolDeclaration", [](RecordReader& t) {
    // Braced initialisation evaluates its parts from left to right, so the three reads happen in
    // element order; ordinary function arguments would not promise that.
    return Tool{t.required<std::string>("name"), t.required<std::string>("description"),
                t.required<Value>("parameters_schema")};
  });
  // An absent "limits" gives the empty Limits, but an explicit null is refused, because the
  // default stands in for absence alone.
  p.limits = r.defaulted_record("limits", "Limits", read_limits, Limits{});
  return p;
}

// Reads `text` as a document and then as the record `read` describes.
template <class F>
std::string outcome(const std::string& text, std::string_view name, F read,
                    Unknown unknown = Unknown::refuse) {
  auto doc = parse_document(text);
  // The prefix separates faults of the text itself, duplicate keys included, from faults found
  // while reading the record.
  if (!doc) return "parse: " + doc.error().message;
  RecordReader r(*doc, name);
  // The returned record is dropped, since the callers compare only the verdict.
  read(r);
  auto done = r.finish(unknown);
  return done ? "ok" : done.error().message;
}

struct RecordCase {
  std::string text;
  std::string expected;
};

TEST(JsonRecord, ScopeFromText) {
  // A scalar of the wrong type is reported at its last character: "epoch" has its value at column
  // 73, so 7.0 is reported at 75. A map is reported at its opening brace, a missing field at the
  // closing brace and an unknown field at the closing quote of its key. An integer out of range is
  // an invalid value, whereas any floating point number, even 7.0, is an invalid type for u64.
  const RecordCase cases[] = {
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":18446744073709551615})",
       "ok"},
      {R"(["p","e","u","r",7])", "ok"},
      {R"({"epoch":1,"resource":"r","principal":"u","environment":"e","product":"p"})", "ok"},
      {R"(["p","e","u","r"])",
       "invalid length 4, expected struct ProductScope with 5 elements at line 1 column 17"},
      {R"(["p","e","u","r",7,8])", "trailing characters at line 1 column 20"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 92"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":7.0})",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 75"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":7e0})",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 75"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 75"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 74"},
      {R"({"product":"p","environment":"e","principal":"u","resource":"r"})",
       "missing field `epoch` at line 1 column 64"},
      {R"({})", "missing field `product` at line 1 column 2"},
      {R"({"product":"p","extra":1,"environment":"e","principal":"u","resource":"r","epoch":1})",
       "unknown field `extra`, expected one of `product`, `environment`, `principal`, `resource`, "
       "`epoch` at line 1 column 22"},
      {R"({"product":1,"environment":2})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"product":{},"environment":"e"})",
       "invalid type: map, expected a string at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected struct ProductScope at line 1 column 1"},
      {"null", "invalid type: null, expected struct ProductScope at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, "ProductScope", read_scope), c.expected) << c.text;
  }
}

TEST(JsonRecord, NestedRecordsListsAndEnums) {
  const std::string scope =
      R"({"product":"p","environment":"e","principal":"u","resource":"r","epoch":1})";
  // The fixed front takes 104 columns, so `rest` starts at column 105 and the value of
  // response_mode at column 122, from which the positions below can be counted.
  auto open = [&](const std::string& rest) {
    return outcome(R"({"scope":)" + scope + R"(,"origin":"https://x")" + rest + "}", "Params",
                   read_open);
  };
  EXPECT_EQ(open(R"(,"response_mode":"sse")"), "ok");
  // An enum may also be written as a map with one key, the variant name, whose value must be null.
  EXPECT_EQ(open(R"(,"response_mode":{"sse":null})"), "ok");
  EXPECT_EQ(open(R"(,"response_mode":"SSE")"),
            "unknown variant `SSE`, expected `json` or `sse` at line 1 column 126");
  // The fault lies in the inner map, yet the position is that of the outer opening brace, column
  // 122.
  EXPECT_EQ(open(R"(,"response_mode":{"sse":{}})"),
            "invalid type: map, expected unit at line 1 column 122");
  EXPECT_EQ(open(R"(,"response_mode":{"json":null,"sse":null})"),
            "invalid value: map, expected map with a single key at line 1 column 122");
  EXPECT_EQ(open(R"(,"response_mode":{})"),
            "invalid value: map, expected map with a single key at line 1 column 122");
  EXPECT_EQ(open(R"(,"response_mode":3)"),
            "invalid type: integer `3`, expected string or map at line 1 column 122");
  EXPECT_EQ(open(R"(,"response_mode":"json","tools":[])"), "ok");
  EXPECT_EQ(open(R"(,"response_mode":"json","tools":null)"),
            "invalid type: null, expected a sequence at line 1 column 140");
  // A member read as Value takes any JSON, null included, but it still has to be present.
  EXPECT_EQ(
      open(
          R"(,"response_mode":"json","tools":[{"name":"a","description":"d","parameters_schema":null}])"),
      "ok");
  // List elements may mix the array and the object form. The first tool is complete; the error
  // points at the closing brace of the second.
  EXPECT_EQ(
      open(R"(,"response_mode":"json","tools":[["a","d",{}],{"name":"b","description":"d"}])"),
      "missing field `parameters_schema` at line 1 column 180");
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":[null,null,null])"), "ok");
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":{})"), "ok");
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":null)"),
            "invalid type: null, expected struct Limits at line 1 column 141");
  // The empty object passes and the empty array does not: in array form the three nullable places
  // must be there.
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":[])"),
            "invalid length 0, expected struct Limits with 3 elements at line 1 column 139");
  // 4294967296 is 2^32, one more than u32 can hold.
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":{"max_auth_refreshes":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 169");
  EXPECT_EQ(open(R"(,"response_mode":"json","limits":{"x":1})"),
            "unknown field `x`, expected one of `max_tool_rounds`, `max_auth_refreshes`, "
            "`host_timeout_ms` at line 1 column 141");
  // The first fault in document order wins, wherever it sits.
  EXPECT_EQ(outcome(R"({"origin":5,"scope":[]})", "Params", read_open),
            "invalid type: integer `5`, expected a string at line 1 column 11");
  // Same two faults with the members swapped: now the scope comes first in the text and its error
  // is the one reported.
  EXPECT_EQ(outcome(R"({"scope":[],"origin":5})", "Params", read_open),
            "invalid length 0, expected struct ProductScope with 5 elements at line 1 column 11");
}

TEST(JsonRecord, ArrayFormPresence) {
  struct Request {
    Value id;
    std::string method;
    std::optional<Value> params;
    std::optional<std::string> trace;
  };
  auto read = [](RecordReader& r) {
    Request q;
    q.id = r.required<Value>("id");
    q.method = r.required<std::string>("method");
    q.params = r.optional<Value>("params");
    q.trace = r.optional<std::string>("trace");
    return q;
  };
  EXPECT_EQ(outcome(R"([1,"x"])", "Request", read), "ok");
  // The expected length counts the optional members too, 4 here, although two elements are enough
  // to pass.
  EXPECT_EQ(outcome(R"([])", "Request", read),
            "invalid length 0, expected struct Request with 4 elements at line 1 column 2");
  EXPECT_EQ(outcome(R"([1])", "Request", read),
            "invalid length 1, expected struct Request with 4 elements at line 1 column 3");
  // An extra element is reported at its first character: the 5 stands at column 18.
  EXPECT_EQ(outcome(R"([1,"x",null,null,5])", "Request", read),
            "trailing characters at line 1 column 18");
  // Unknown::ignore passes over "result", so the missing "method" becomes the fault, reported at
  // the closing brace.
  EXPECT_EQ(outcome(R"({"id":1,"result":null})", "Request", read, Unknown::ignore),
            "missing field `method` at line 1 column 22");
  EXPECT_EQ(outcome(R"({"id":1,"method":"x","jsonrpc":"2.0"})", "Request", read, Unknown::ignore),
            "ok");

  // From a plain value there is no position; extra elements are counted.
  Value extra = Value::array({1, "x", nullptr, nullptr, 5});
  RecordReader r(extra, "Request");
  read(r);
  auto done = r.finish(Unknown::refuse);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(done.error().line, 0u);

  // nullable members must be present in array form; optional ones may be left off.
  auto read_oauth = [](RecordReader& o) {
    o.required<std::string>("provider");
    o.nullable<std::string>("clientId");
  };
  // "clientId" is nullable, so the one-element array is too short, while the object below may
  // leave it out.
  EXPECT_EQ(outcome(R"(["gmail"])", "OAuthMeta", read_oauth),
            "invalid length 1, expected struct OAuthMeta with 2 elements at line 1 column 9");
  EXPECT_EQ(outcome(R"({"provider":"gmail"})", "OAuthMeta", read_oauth), "ok");
  EXPECT_EQ(outcome(R"(["x","y"])", "One", [](RecordReader& o) { o.required<std::string>("a"); }),
            "trailing characters at line 1 column 6");
  EXPECT_EQ(outcome(R"([])", "One", [](RecordReader& o) { o.required<std::string>("a"); }),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonRecord, DefaultsAndNulls) {
  struct Session {
    std::string access, refresh, device, user, email;
    uint64_t updated = 0;
  };
  auto read = [](RecordReader& r) {
    Session s;
    s.access = r.required<std::string>("access_token");
    s.refresh = r.required<std::string>("refresh_token");
    s.device = r.required<std::string>("device_id");
    // A defaulted member may be absent from an object, but null does not select the default:
    // "email":null is refused further down.
    s.user = r.defaulted<std::string>("user_id", "");
    s.email = r.defaulted<std::string>("email", "");
    s.updated = r.required<uint64_t>("updated_at");
    return s;
  };
  auto ignore = [&](const std::string& text) {
    return outcome(text, "StoredSession", read, Unknown::ignore);
  };
  EXPECT_EQ(ignore(R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1})"),
            "ok");
  EXPECT_EQ(
      ignore(R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1,"zz":[]})"),
      "ok");
  EXPECT_EQ(ignore(R"(["a","r","d","u","e",1])"), "ok");
  EXPECT_EQ(ignore(R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1.5})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 72");
  EXPECT_EQ(
      ignore(
          R"({"access_token":"a","refresh_token":"r","device_id":"d","email":null,"updated_at":1})"),
      "invalid type: null, expected a string at line 1 column 68");
  // The duplicate is refused while the text is parsed, before a reader exists, so ignoring unknown
  // members makes no difference.
  EXPECT_EQ(ignore(R"({"access_token":"a","access_token":"b"})"),
            "parse: duplicate field `access_token` at line 1 column 34");

  auto doc =
      parse_document(R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":7})");
  ASSERT_TRUE(doc);
  RecordReader r(*doc, "StoredSession");
  Session s = read(r);
  // The values count only once finish has succeeded, so the test stops here on a fault instead of
  // comparing fields from a failed read.
  ASSERT_TRUE(r.finish(Unknown::ignore));
  EXPECT_EQ(s.access, "a");
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.updated, 7u);
}

// With deferred duplicates the record decides. A repeated key matters if the record reads that
// member; repeats inside a member taken as plain Value, or of an ignored unknown member, pass.
TEST(JsonRecord, DeferredDuplicatesOnlyCountInRecords) {
  ParseOptions defer;
  defer.duplicates = Duplicates::defer;
  auto read = [](RecordReader& r) {
    r.required<Value>("id");
    r.optional<std::string>("method");
    r.optional<Value>("params");
  };
  auto check = [&](const std::string& text) {
    auto doc = parse_document(text, defer);
    EXPECT_TRUE(doc);
    RecordReader r(*doc, "Probe");
    read(r);
    // The repeated "id" surfaces here, with the position of its second key, although parsing had
    // accepted the text.
    auto done = r.finish(Unknown::ignore);
    return done ? std::string("ok") : done.error().message;
  };
  EXPECT_EQ(check(R"({"id":1,"params":{"a":1,"a":2}})"), "ok");
  EXPECT_EQ(check(R"({"id":1,"method":"x","id":2})"), "duplicate field `id` at line 1 column 25");
  EXPECT_EQ(check(R"({"id":1,"zz":1,"zz":2})"), "ok");
}

TEST(JsonRecord, PlainValueOrdersFaultsByKey) {
  // Without a document, members are walked in ascending key order.
  Value cfg = {{"imapPort", "x"}, {"colorIndex", "y"}};
  RecordReader r(cfg, "AccountConfig");
  // This member is asked for first, but "colorIndex" sorts before "imapPort", so the string "y" is
  // the fault reported.
  r.required<uint16_t>("imapPort");
  r.required<uint8_t>("colorIndex");
  auto done = r.finish(Unknown::ignore);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "invalid type: string \"y\", expected u8");

  // 256 is one more than u8 can hold: a number of the right kind but out of range, hence an
  // invalid value.
  Value small = {{"colorIndex", 256}};
  RecordReader s(small, "AccountConfig");
  s.required<uint8_t>("colorIndex");
  EXPECT_EQ(s.finish(Unknown::ignore).error().message, "invalid value: integer `256`, expected u8");

  // Missing members go by the order of the calls, not of the keys: "email" is reported although
  // "disabled" sorts before it.
  Value missing = Value::object();
  RecordReader m(missing, "AccountConfig");
  m.required<std::string>("email");
  m.required<bool>("disabled");
  EXPECT_EQ(m.finish(Unknown::ignore).error().message, "missing field `email`");
}

TEST(JsonRecord, ValueTypes) {
  Value v = {{"b", true}, {"d", 2}, {"i", -3}, {"l", {"x", "y"}}, {"s8", 127}, {"bad", {"x", 1}}};
  RecordReader r(v, "T");
  EXPECT_TRUE(r.required<bool>("b"));
  // An integer is accepted where a double is wanted; the reverse is refused, as 7.0 for u64 shows
  // above.
  EXPECT_EQ(r.required<double>("d"), 2.0);
  EXPECT_EQ(r.required<int32_t>("i"), -3);
  EXPECT_EQ(r.required<std::vector<std::string>>("l"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.required<int8_t>("s8"), 127);
  // This reader leaves "bad" unread, so finish has to ignore unknown members to succeed.
  ASSERT_TRUE(r.finish(Unknown::ignore));

  // A fresh reader over the same value, so that its fault stands alone. The list read fails on its
  // second element, and the message describes that element, not the list.
  RecordReader bad(v, "T");
  bad.required<std::vector<std::string>>("bad");
  EXPECT_EQ(bad.finish(Unknown::ignore).error().message,
            "invalid type: integer `1`, expected a string");
  RecordReader wide(v, "T");
  wide.required<uint32_t>("i");
  EXPECT_EQ(wide.finish(Unknown::ignore).error().message,
            "invalid value: integer `-3`, expected u32");
}

TEST(JsonRecord, ListElementsDefaultedEnumsAndOneCallHelpers) {
  struct Meta {
    size_t route = 0;
    std::vector<std::string> scopes;
  };
  auto read = [](RecordReader& r) {
    Meta m;
    // Read first, so in array form the route is element 0 and the scopes are element 1. The last
    // argument is the index used when the member is absent.
    m.route = r.defaulted_enum("smtpRoute", {"system", "gmailDirect"}, 0);
    m.scopes = r.required<std::vector<std::string>>("scopes");
    return m;
  };
  // read_record parses, reads and finishes in one call. The explicit string_view marks the
  // argument as JSON text; further down the same helper takes a Value that is already built.
  auto meta =
      read_record(std::string_view(R"({"scopes":["a","b"],"smtpRoute":{"gmailDirect":null}})"),
                  "OAuthMeta", read);
  ASSERT_TRUE(meta);
  // "gmailDirect" is the second name in the list, hence 1.
  EXPECT_EQ(meta->route, 1u);
  EXPECT_EQ(meta->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_record(std::string_view(R"({"scopes":[]})"), "OAuthMeta", read)->route, 0u);
  // Being defaulted covers absence, not null. The null ends at column 29.
  EXPECT_EQ(read_record(std::string_view(R"({"scopes":[],"smtpRoute":null})"), "OAuthMeta", read)
                .error()
                .message,
            "invalid type: null, expected string or map at line 1 column 29");
  EXPECT_EQ(
      read_record(std::string_view("{\"scopes\":[\"a\",\n 7]}"), "OAuthMeta", read).error().message,
      "invalid type: integer `7`, expected a string at line 2 column 2");
  EXPECT_EQ(
      read_record(std::string_view("[\"system\",[\"a\",true]]"), "OAuthMeta", read).error().message,
      "invalid type: boolean `true`, expected a string at line 1 column 19");
  Value v = {{"scopes", {"x"}}, {"extra", 1}};
  // With two known members the message joins them by "or", where longer lists use "one of".
  // Reading from a plain value, it carries no position.
  EXPECT_EQ(read_record(v, "OAuthMeta", read).error().message,
            "unknown field `extra`, expected `smtpRoute` or `scopes`");
  EXPECT_TRUE(read_record(v, "OAuthMeta", read, Unknown::ignore));
  // A parse error comes back through the same result, with its own message unchanged.
  EXPECT_EQ(read_record(std::string_view("{"), "OAuthMeta", read).error().message,
            "EOF while parsing a value at line 1 column 1");
}

TEST(JsonRecord, DescribeFound) {
  EXPECT_EQ(describe_found(Value(nullptr)), "null");
  EXPECT_EQ(describe_found(Value(false)), "boolean `false`");
  EXPECT_EQ(describe_found(Value(-4)), "integer `-4`");
  EXPECT_EQ(describe_found(Value(1.5)), "floating point `1.5`");
  // A whole floating point number is written out in full with ".0", not with an exponent, so it
  // cannot be taken for an integer in a message.
  EXPECT_EQ(describe_found(Value(1e21)), "floating point `1000000000000000000000.0`");
  // Strings are shown quoted and escaped, so a quote or newline in the input cannot break up the
  // message.
  EXPECT_EQ(describe_found(Value("a\"b\n")), "string \"a\\\"b\\n\"");
  // Arrays and objects are named by kind alone, without their content.
  EXPECT_EQ(describe_found(Value::array()), "sequence");
  EXPECT_EQ(describe_found(Value::object()), "map");
}

}  // namespace
}  // namespace kiv::json
