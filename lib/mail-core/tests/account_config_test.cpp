// Decoding the "cfg" argument: keys, defaults, types, ranges, enumeration
// forms, the array form and the order in which faults are reported.
#include <gtest/gtest.h>

#include <functional>

#include "mail-core/account_config.h"

namespace kiv::mail {
namespace {

using json::Value;

// The base record for the tests: the twelve required keys with valid values, leaving out
// `smtpRoute`, `useProxy`, `oauth` and `signature`. It is parsed anew on each call, so a test may
// edit its copy freely.
Value required_only() {
  return Value::parse(R"({"id":"acc-1","displayName":"Work","email":"me@example.test",
    "imapHost":"imap.example.test","imapPort":993,"imapTls":"ssl","smtpHost":"smtp.example.test",
    "smtpPort":587,"smtpTls":"startTls","authMethod":"password","colorIndex":3,"disabled":false})");
}

// The sixteen values in field order.
Value as_array(const Value& object) {
  Value a = Value::array();
  for (const char* key : {"id", "displayName", "email", "imapHost", "imapPort", "imapTls",
                          "smtpHost", "smtpPort", "smtpTls", "smtpRoute", "useProxy", "authMethod",
                          "oauth", "colorIndex", "signature", "disabled"}) {
    // An absent key becomes null instead of being skipped, because the array form finds a field by
    // its position and a gap would shift the later values.
    a.push_back(object.contains(key) ? object[key] : Value());
  }
  return a;
}

// Folds success and failure into one string, so a table row can state either outcome as plain
// text.
std::string reason(const Value& v) {
  auto read = read_account_config(v);
  return read ? std::string("<decoded>") : read.error().message;
}

// Leaves out the four optional keys and checks what stands in for them: the system route, no
// proxy, and no value for `oauth` and `signature`.
TEST(AccountConfigDecoding, RequiredKeysOnlyTakeTheDefaults) {
  auto read = read_account_config(required_only());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->smtpRoute, SmtpRoute::system);
  EXPECT_FALSE(read->useProxy);
  EXPECT_FALSE(read->oauth);
  EXPECT_FALSE(read->signature);
  EXPECT_EQ(read->imapPort, 993);
  EXPECT_EQ(read->smtpTls, TlsMode::startTls);
}

struct Case {
  const char* name;
  // Changes a fresh `required_only` record in place, so that the row's fault is the only
  // difference from a record that decodes.
  std::function<void(Value&)> edit;
  const char* reason;  // "<decoded>" when it must decode
};

TEST(AccountConfigDecoding, ReasonTable) {
  const Case cases[] = {
      {"missing id", [](Value& v) { v.erase("id"); }, "missing field `id`"},
      {"missing email before disabled",
       [](Value& v) {
         // Missing fields are reported in field order: `email` is named although `disabled` sorts
         // before it in byte order. Bad values follow another order, as a later row shows.
         v.erase("email");
         v.erase("disabled");
       },
       "missing field `email`"},
      {"missing authMethod", [](Value& v) { v.erase("authMethod"); }, "missing field `authMethod`"},
      {"route null", [](Value& v) { v["smtpRoute"] = nullptr; },
       "invalid type: null, expected string or map"},
      {"useProxy null", [](Value& v) { v["useProxy"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {"oauth null", [](Value& v) { v["oauth"] = nullptr; }, "<decoded>"},
      {"signature null", [](Value& v) { v["signature"] = nullptr; }, "<decoded>"},
      {"signature empty", [](Value& v) { v["signature"] = ""; }, "<decoded>"},
      {"colour 255", [](Value& v) { v["colorIndex"] = 255; }, "<decoded>"},
      {"colour 256", [](Value& v) { v["colorIndex"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"colour -1", [](Value& v) { v["colorIndex"] = -1; },
       "invalid value: integer `-1`, expected u8"},
      {"colour 3.0", [](Value& v) { v["colorIndex"] = 3.0; },
       "invalid type: floating point `3.0`, expected u8"},
      {"port 65535", [](Value& v) { v["imapPort"] = 65535; }, "<decoded>"},
      {"port 0", [](Value& v) { v["imapPort"] = 0; }, "<decoded>"},
      {"port 65536", [](Value& v) { v["imapPort"] = 65536; },
       "invalid value: integer `65536`, expected u16"},
      {"port 70000", [](Value& v) { v["smtpPort"] = 70000; },
       "invalid value: integer `70000`, expected u16"},
      {"port as string", [](Value& v) { v["imapPort"] = "993"; },
       "invalid type: string \"993\", expected u16"},
      {"tls upper case", [](Value& v) { v["imapTls"] = "SSL"; },
       "unknown variant `SSL`, expected `ssl` or `startTls`"},
      {"tls unknown", [](Value& v) { v["imapTls"] = "tls"; },
       "unknown variant `tls`, expected `ssl` or `startTls`"},
      {"tls as unit map",
       [](Value& v) {
         // A variant may also be written as a map with the variant name as its single key and null
         // as the value.
         v["imapTls"] = Value{{"startTls", nullptr}};
       },
       "<decoded>"},
      {"tls map with value",
       [](Value& v) {
         v["imapTls"] = Value{{"startTls", 1}};
       },
       "invalid type: integer `1`, expected unit"},
      {"tls map of two",
       [](Value& v) {
         v["imapTls"] = Value{{"ssl", nullptr}, {"startTls", nullptr}};
       },
       "invalid value: map, expected map with a single key"},
      {"tls number", [](Value& v) { v["imapTls"] = 1; },
       "invalid type: integer `1`, expected string or map"},
      {"route unknown", [](Value& v) { v["smtpRoute"] = "direct"; },
       "unknown variant `direct`, expected `system` or `gmailDirect`"},
      {"auth unknown", [](Value& v) { v["authMethod"] = "oauth2"; },
       "unknown variant `oauth2`, expected one of `password`, `oAuth2`, `gmailAppPassword`"},
      {"provider unknown",
       [](Value& v) {
         v["oauth"] = Value{{"provider", "google"}, {"clientId", "c"}, {"scopes", Value::array()}};
       },
       "unknown variant `google`, expected `gmail` or `microsoft`"},
      {"extra keys ignored",
       [](Value& v) {
         // `Id` differs from `id` only in case and is ignored like the other unknown keys, so its
         // number is not taken for a bad id.
         v["password"] = "x";
         v["createdAt"] = 5;
         v["Id"] = 1;
       },
       "<decoded>"},
      {"two bad values: the first key in byte order",
       [](Value& v) {
         // `colorIndex` sorts before `imapPort`, so its fault is reported, although `imapPort`
         // comes first in field order.
         v["imapPort"] = "x";
         v["colorIndex"] = "y";
       },
       "invalid type: string \"y\", expected u8"},
      {"oauth without scopes",
       [](Value& v) {
         v["oauth"] = Value{{"provider", "gmail"}, {"clientId", "c"}};
       },
       "missing field `scopes`"},
      {"oauth without provider",
       [](Value& v) {
         // Both `provider` and `scopes` are missing here; the one named is `provider`, which also
         // leads in the array form.
         v["oauth"] = Value{{"clientId", "c"}};
       },
       "missing field `provider`"},
      {"oauth empty scopes",
       [](Value& v) {
         v["oauth"] =
             Value{{"provider", "microsoft"}, {"clientId", "c"}, {"scopes", Value::array()}};
       },
       "<decoded>"},
      {"oauth as array",
       [](Value& v) {
         // The array form works for the nested record too, in the order provider, client id,
         // scopes.
         v["oauth"] = Value::array({"gmail", "c", {"s"}});
       },
       "<decoded>"},
      {"oauth array short",
       [](Value& v) {
         v["oauth"] = Value::array({"gmail", "c"});
       },
       "invalid length 2, expected struct OAuthMeta with 3 elements"},
      {"oauth array long",
       [](Value& v) {
         // The first three elements are valid, so the surplus fourth is the only fault, and the
         // message gives the full length.
         v["oauth"] = Value::array({"gmail", "c", Value::array(), 1});
       },
       "invalid length 4, expected fewer elements in array"},
      {"oauth string", [](Value& v) { v["oauth"] = "gmail"; },
       "invalid type: string \"gmail\", expected struct OAuthMeta"},
      {"scopes not a list",
       [](Value& v) {
         v["oauth"] = Value{{"provider", "gmail"}, {"clientId", "c"}, {"scopes", "s"}};
       },
       "invalid type: string \"s\", expected a sequence"},
      {"scope not a string",
       [](Value& v) {
         v["oauth"] = Value{{"provider", "gmail"}, {"clientId", "c"}, {"scopes", {"a", 2}}};
       },
       "invalid type: integer `2`, expected a string"},
      {"disabled as number", [](Value& v) { v["disabled"] = 0; },
       "invalid type: integer `0`, expected a boolean"},
      {"id as number", [](Value& v) { v["id"] = 7; },
       "invalid type: integer `7`, expected a string"},
      {"empty strings decode",
       [](Value& v) {
         // Decoding checks types and ranges, not content: an empty id, address or host passes, so
         // a caller that needs them filled must check for itself.
         v["id"] = "";
         v["email"] = "";
         v["imapHost"] = "";
       },
       "<decoded>"},
  };
  for (const auto& c : cases) {
    Value v = required_only();
    c.edit(v);
    // The row's name is added to a failure message, since the loop's line number is the same for
    // every row.
    EXPECT_EQ(reason(v), c.reason) << c.name;
  }
}

// A value that is neither an object nor an array is refused as a whole, and the message names the
// record instead of a field.
TEST(AccountConfigDecoding, OtherValueTypesAreNoRecord) {
  EXPECT_EQ(reason(Value()), "invalid type: null, expected struct AccountConfig");
  EXPECT_EQ(reason(Value(true)), "invalid type: boolean `true`, expected struct AccountConfig");
  EXPECT_EQ(reason(Value("x")), "invalid type: string \"x\", expected struct AccountConfig");
  EXPECT_EQ(reason(Value(4)), "invalid type: integer `4`, expected struct AccountConfig");
}

TEST(AccountConfigDecoding, ArrayFormEqualsObjectForm) {
  Value full = required_only();
  // All four optional keys are set, so the comparison covers the sixteen fields with real values
  // and no null stands in for one.
  full["smtpRoute"] = "system";
  full["useProxy"] = true;
  full["oauth"] = Value{{"provider", "microsoft"}, {"clientId", "c"}, {"scopes", {"a", "b"}}};
  full["signature"] = "-- me";
  auto object = read_account_config(full);
  auto array = read_account_config(as_array(full));
  ASSERT_TRUE(object) << object.error().message;
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*object, *array);
}

TEST(AccountConfigDecoding, ArrayLengths) {
  Value object = required_only();
  // These two keys must be present here: `as_array` would otherwise write null for them, and null
  // is refused for both, unlike for `oauth` and `signature`.
  object["smtpRoute"] = "system";
  object["useProxy"] = false;
  Value full = as_array(object);
  // Decodes the first `n` elements of the full array, so that a fault can come only from the
  // missing tail.
  auto cut = [&](std::size_t n) {
    Value a = Value::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(full[i]);
    return reason(a);
  };
  auto short_by = [](std::size_t at) {
    return "invalid length " + std::to_string(at) +
           ", expected struct AccountConfig with 16 elements";
  };
  EXPECT_EQ(cut(0), short_by(0));
  EXPECT_EQ(cut(5), short_by(5));
  // The number is the index of the first missing field without a default, not the array's length.
  // Nine elements end at `smtpTls`; the route (index 9) and proxy (index 10) take their defaults,
  // so `authMethod` at index 11 is reported. Ten elements give the same answer.
  EXPECT_EQ(cut(9), short_by(11));
  EXPECT_EQ(cut(10), short_by(11));
  EXPECT_EQ(cut(12), short_by(12));  // oauth must be present, as null or a value
  EXPECT_EQ(cut(14), short_by(14));  // so must signature
  EXPECT_EQ(cut(15), short_by(15));
  EXPECT_EQ(cut(16), "<decoded>");
  Value longer = full;
  longer.push_back(1);
  EXPECT_EQ(reason(longer), "invalid length 17, expected fewer elements in array");
  // A bad element is reported before the shortfall.
  Value bad = Value::array({"id", "n", "e", "h", "x"});
  // Five elements are also too few, but the fifth is `imapPort`, and its wrong type is met before
  // the array runs out.
  EXPECT_EQ(reason(bad), "invalid type: string \"x\", expected u16");
}

}  // namespace
}  // namespace kiv::mail
