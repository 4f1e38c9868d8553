/*
 * Runs the JSON parser over short texts and checks either the value, mostly written back as text,
 * or the error with its line and column. The tests go from the default strict rules through number
 * kinds and nesting depth to the options that relax them: measured members, duplicate policies and
 * lossy UTF-8. The last test covers the look-up helpers, which work on a value that is already
 * parsed and answer a wrong type like a missing member.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kiv::json {
namespace {

struct ParseCase {
  std::string input;
  std::string expected;  // sorted compact output, or the error message
  bool ok;
};

TEST(JsonParse, StrictRules) {
  // Columns count from 1 and a repeated key is reported at its closing quote: in the first
  // duplicate case the second "id" fills columns 22 to 25. 18446744073709551615 is the largest
  // 64-bit unsigned number and stays an integer; one more turns into a floating point number,
  // while 1e400 fits neither and is refused.
  const ParseCase cases[] = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})", true},
      {" \t\r\n{}\n ", "{}", true},
      {"-0", "-0.0", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551616", "1.8446744073709552e19", true},
      {"1.0", "1.0", true},
      {"7e0", "7.0", true},
      {R"("a\u00e9\ud83d\ude00")", "\"a\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {R"({"id":1,"method":"x","id":2})", "duplicate field `id` at line 1 column 25", false},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5", false},
      {R"({"p":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 15", false},
      {"", "EOF while parsing a value at line 1 column 0", false},
      {"   ", "EOF while parsing a value at line 1 column 3", false},
      {"{", "EOF while parsing a value at line 1 column 1", false},
      {"5 6", "trailing characters at line 1 column 3", false},
      {"{} {}", "trailing characters at line 1 column 4", false},
      {"[1,2]\nx", "trailing characters at line 2 column 1", false},
      {"1e400", "number out of range at line 1 column 5", false},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", false},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.input);
    // Stops at the first wrong verdict, since the lines below read either the value or the error,
    // and just one of them exists.
    ASSERT_EQ(v.has_value(), c.ok) << c.input << " -> " << (v ? "" : v.error().message);
    if (c.ok) {
      EXPECT_EQ(write_sorted_compact(*v), c.expected) << c.input;
    } else {
      EXPECT_EQ(v.error().message, c.expected) << c.input;
    }
  }
}

TEST(JsonParse, NulByteIsNeverTheEndOfInput) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"[1]\0garbage"s, "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n\0{\"a\":2}"s, "trailing characters at line 2 column 1"},
  };
  for (const auto& [input, expected] : cases) {
    auto v = parse_strict(input);
    ASSERT_FALSE(v) << write_sorted_compact(*v);
    EXPECT_EQ(v.error().message, expected);
  }
}

TEST(JsonParse, MalformedTextNamesThePosition) {
  // Only the position is fixed here, not the wording before it. Text that breaks off points at its
  // last character, so "tru" gives column 3; a raw newline inside a string counts as the next
  // column of its own line.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", " at line 1 column 4"},        {"{\"a\" 1}", " at line 1 column 7"},
      {"\"abc", " at line 1 column 4"},       {"\"a\nb\"", " at line 1 column 3"},
      {"\"\\ud800\"", " at line 1 column 8"}, {"\"\xFF\"", " at line 1 column 2"},
      {"tru", " at line 1 column 3"},         {"{\"a\":1,}", " at line 1 column 8"},
  };
  for (const auto& [input, suffix] : cases) {
    auto v = parse_strict(input);
    ASSERT_FALSE(v) << input;
    EXPECT_TRUE(v.error().message.ends_with(suffix)) << input << " -> " << v.error().message;
    EXPECT_FALSE(v.error().description.empty());
    EXPECT_GT(v.error().line, 0u);
  }
}

TEST(JsonParse, NumberKinds) {
  EXPECT_TRUE(parse_strict("5")->is_number_unsigned());
  EXPECT_TRUE(parse_strict("-5")->is_number_integer());
  // Negative zero has no integer form, so it is kept as floating point. The sign bit is tested
  // because -0.0 == 0.0 holds and a plain comparison would not notice a lost sign.
  EXPECT_TRUE(parse_strict("-0")->is_number_float());
  EXPECT_TRUE(std::signbit(parse_strict("-0")->get<double>()));
  EXPECT_TRUE(parse_strict("0")->is_number_unsigned());
  EXPECT_TRUE(parse_strict("1.0")->is_number_float());
  EXPECT_TRUE(parse_strict("1e3")->is_number_float());
  // One below the smallest signed 64-bit integer, so it falls back to floating point.
  EXPECT_TRUE(parse_strict("-9223372036854775809")->is_number_float());
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit lets 127 levels through; the 128th opening bracket, at column 128, is
  // refused.
  EXPECT_TRUE(parse_strict(nested(127)));
  auto deep = parse_strict(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  ParseOptions wide;
  wide.max_depth = 200;
  EXPECT_TRUE(parse_strict(nested(150), wide));
  // Holds 64 + 63 = 127 arrays, which would pass by themselves, so the refusal shows that objects
  // count toward the same depth.
  auto objects = parse_strict(std::string(64, '[') + "{\"a\":" + std::string(63, '[') +
                              "{\"b\":1}" + std::string(63, ']') + "}" + std::string(64, ']'));
  ASSERT_FALSE(objects);
  EXPECT_TRUE(objects.error().message.starts_with("recursion limit exceeded"));
}

TEST(JsonParse, DepthLimitOnlyForMeasuredMembers) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ParseOptions only_a;
  // With names listed here, the root object's other members are skipped: they come back as null,
  // even the plain 5, and their depth does not count, so 1000 levels pass.
  only_a.measured_members = {"a"};
  auto skipped =
      parse_strict(R"({"a":[1],"b":)" + nested(1000) + R"(,"c":{"x":"y"},"d":5})", only_a);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(write_ordered(*skipped), R"({"a":[1],"b":null,"c":null,"d":null})");
  // The root object is one level and the arrays add 127, which makes 128 and passes the limit.
  auto measured = parse_strict(R"({"b":1,"a":)" + nested(127) + "}", only_a);
  ASSERT_FALSE(measured);
  EXPECT_TRUE(measured.error().message.starts_with("recursion limit exceeded"))
      << measured.error().message;
  // Nested objects inside a measured member are read whole, whatever their keys.
  auto inner = parse_strict(R"({"a":{"b":{"c":1}}})", only_a);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["a"]["b"]["c"], 1);
  // A root that is not an object has no members to skip, so it is measured whole: 1 + 127 levels.
  EXPECT_FALSE(parse_strict("[" + nested(127) + "]", only_a));
  // A skipped member must still be well-formed.
  EXPECT_FALSE(parse_strict(R"({"b":[1,}})", only_a));
}

TEST(JsonParse, DuplicatePolicies) {
  std::string text = R"({"a":1,"p":{"k":1,"k":2}})";
  ParseOptions last;
  last.duplicates = Duplicates::last_wins;
  auto v = parse_strict(text, last);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_ordered(*v), R"({"a":1,"p":{"k":2}})");

  ParseOptions defer;
  // Deferring accepts the text and leaves the verdict to the caller. The mark belongs to the
  // object that repeats a key, so the root stays clean although "p" inside it has a duplicate.
  defer.duplicates = Duplicates::defer;
  auto doc = parse_document(text, defer);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->has_duplicates(doc->root()));
  EXPECT_TRUE(doc->has_duplicates(doc->root()["p"]));
}

TEST(JsonParse, LossyUtf8) {
  ParseOptions lossy;
  lossy.lossy_utf8 = true;
  // The literals are split because a hex escape would otherwise swallow the following b as another
  // digit. A stray FF becomes one U+FFFD, and the cut-off sequence E2 82 also becomes one, not
  // two.
  auto v = parse_strict(
      "\"a\xFF"
      "b\xE2\x82\"",
      lossy);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_FALSE(parse_strict("\"a\xFF\""));
}

TEST(JsonMembers, LooseLookUps) {
  const Value v = Value::parse(R"({"s":"text","o":{"k":1},"a":[1],"n":null,"i":5})");
  // The helpers return pointers into v itself, not to copies. A member holding null is found,
  // unlike a missing one, which gives a null pointer.
  EXPECT_EQ(find_member(v, "n"), &v["n"]);
  EXPECT_EQ(find_member(v, "missing"), nullptr);
  ASSERT_NE(find_string(v, "s"), nullptr);
  EXPECT_EQ(*find_string(v, "s"), "text");
  EXPECT_EQ(find_string(v, "i"), nullptr);
  EXPECT_EQ(find_object(v, "o"), &v["o"]);
  EXPECT_EQ(find_object(v, "a"), nullptr);
  EXPECT_EQ(find_array(v, "a"), &v["a"]);
  EXPECT_EQ(find_array(v, "n"), nullptr);
  EXPECT_EQ(string_or(v, "s"), "text");
  EXPECT_EQ(string_or(v, "i", "{}"), "{}");
  EXPECT_EQ(string_or(v, "missing"), "");
  // Anything but an object has no members.
  for (const Value& other : {Value::parse(R"(["s"])"), Value("s"), Value()}) {
    // The array holds the string "s" as an element, which must not be mistaken for a member of
    // that name.
    EXPECT_EQ(find_member(other, "s"), nullptr);
    EXPECT_EQ(string_or(other, "s", "none"), "none");
  }
}

}  // namespace
}  // namespace kiv::json
