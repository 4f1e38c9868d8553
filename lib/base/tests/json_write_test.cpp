/*
 * Pins the exact text the JSON writer produces, so that a change in key order, escaping or number
 * spelling fails a test. Values are built in memory or read with parse_strict, then written
 * through write_sorted_compact or write_ordered; the lower-level append_string, format_double and
 * format_double_display are also called directly. The table of doubles is checked in both
 * directions, as the written text must parse back to an equal number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace kiv::json {
namespace {

TEST(JsonWrite, SortedAtEveryDepthOrderedAsInserted) {
  Value v = Value::object();
  v["resource"] = "r";
  v["epoch"] = 3;
  // Keys go in out of byte order at both levels, and the inner object sits inside an array, so
  // sorting has to reach through arrays as well as objects.
  v["nested"] = {{"z", 1}, {"a", Value::array({Value{{"y", 1}, {"b", 2}}})}};
  v["B"] = nullptr;
  EXPECT_EQ(write_sorted_compact(v),
            R"({"B":null,"epoch":3,"nested":{"a":[{"b":2,"y":1}],"z":1},"resource":"r"})");
  EXPECT_EQ(write_ordered(v),
            R"({"resource":"r","epoch":3,"nested":{"z":1,"a":[{"y":1,"b":2}]},"B":null})");
  // Byte order: upper case before lower case, and non-ASCII after both.
  Value bytes = {{"\xC3\xA9", 1}, {"a", 2}, {"Z", 3}, {"", 4}};
  EXPECT_EQ(write_sorted_compact(bytes), "{\"\":4,\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWrite, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_string(s, in);
    EXPECT_EQ(s, out);
  }
  Value envelope = {{"ok", false}, {"error", {{"code", "X"}, {"message", "a\"b\\\n\t"}}}};
  EXPECT_EQ(write_ordered(envelope), R"({"ok":false,"error":{"code":"X","message":"a\"b\\\n\t"}})");
}

TEST(JsonWrite, Numbers) {
  // A whole number keeps its ".0", so it still reads as floating point. In this table plain digits
  // run from 0.00001 to 1e15, and an exponent is used outside that span, as in 1e16 and 1e-6.
  const std::pair<double, std::string> doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [d, text] : doubles) {
    EXPECT_EQ(format_double(d), text);
    EXPECT_EQ(write_sorted_compact(Value(d)), text);
    auto back = parse_strict(text);
    ASSERT_TRUE(back) << text;
    // Since -0.0 equals 0.0 in this comparison, the sign of zero is pinned by the text checks
    // above.
    EXPECT_EQ(back->get<double>(), d) << text;
  }
  // JSON has no spelling for NaN or infinity, so both are written as null.
  EXPECT_EQ(write_ordered(Value(std::nan(""))), "null");
  EXPECT_EQ(write_ordered(Value(std::numeric_limits<double>::infinity())), "null");
  // The minimum is spelled as a subtraction because 9223372036854775808 alone does not fit in
  // int64_t.
  EXPECT_EQ(write_ordered(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(write_ordered(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(write_ordered(Value(4294967295u)), "4294967295");

  // The display form drops ".0" and spells these values without an exponent, so 1e21 comes out as
  // all 22 digits. NaN and the infinities get words here instead of null.
  const std::pair<double, std::string> display[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {123.456, "123.456"},
  };
  for (const auto& [d, text] : display) EXPECT_EQ(format_double_display(d), text);
}

TEST(JsonWrite, RoundTripKeepsIntegersAndText) {
  // 18446744073709551615 is above the int64_t range and no double holds it exactly, so it survives
  // only if it is kept as an unsigned integer.
  std::string text =
      R"({"a":[1,-2,3.5,-0.0,18446744073709551615,-9223372036854775808],"b":"\u00e9\n","c":{}})";
  auto v = parse_strict(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(
      write_ordered(*v),
      "{\"a\":[1,-2,3.5,-0.0,18446744073709551615,-9223372036854775808],\"b\":\"\xC3\xA9\\n\","
      "\"c\":{}}");
}

}  // namespace
}  // namespace kiv::json
