/*
 * Tests two ways of reading JSON text and one way of writing it. parse_value returns a whole value
 * and tolerates repeated keys, while Document with Node reads members by name and reports type
 * errors and repeats by line and column.
 */
#include "kiv-core-model/wire_json.h"

#include <gtest/gtest.h>

namespace kiv::model::wire_json {
namespace {

TEST(WireJson, ValueReaderKeepsTheLastOfRepeatedKeys) {
  auto value = parse_value(R"( {"a":1,"a":2} )");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"], 2);
  // Text after the value is refused, and so is empty input.
  EXPECT_FALSE(parse_value(R"({"a":1} x)").has_value());
  EXPECT_FALSE(parse_value("").has_value());
}

TEST(WireJson, RecordReaderRefusesRepeatedNamedMembersWithPosition) {
  auto doc = Document::parse("{\"x\":1,\n \"d\":\"a\", \"d\":\"b\"}");
  ASSERT_TRUE(doc.has_value());
  Node root = Node::root(*doc);
  auto d = root.optional_string("d");
  ASSERT_FALSE(d.has_value());
  // Column 17 of the second line is the closing quote of "b", so the position marks the end of the
  // repeated value, not its key.
  EXPECT_EQ(d.error(), "duplicate field `d` at line 2 column 17");
  // A member that is not repeated reads normally.
  EXPECT_EQ(root.u32_or_zero("x").value(), 1u);
}

TEST(WireJson, TypeErrorsNameTheValueAndPosition) {
  auto doc = Document::parse(R"({"s":null,"n":-1,"f":1.5,"big":4294967296,"ok":4294967295})");
  ASSERT_TRUE(doc.has_value());
  Node root = Node::root(*doc);
  // Column 9 is the last letter of null. For the number -1 further down, column 17 is the comma
  // just after it. The same null is an error for string_or_empty but reads as absent through
  // optional_string.
  EXPECT_EQ(root.string_or_empty("s").error(),
            "invalid type: null, expected a string at line 1 column 9");
  EXPECT_TRUE(root.optional_string("s").value() == std::nullopt);
  EXPECT_EQ(root.required_u32("n").error(),
            "invalid value: integer `-1`, expected u32 at line 1 column 17");
  EXPECT_NE(root.required_u32("f").error().find("floating point `1.5`"), std::string::npos);
  // 4294967296 is 2^32, one more than a u32 can hold; the largest value that fits is read below.
  EXPECT_NE(root.required_u32("big").error().find("expected u32"), std::string::npos);
  EXPECT_EQ(root.required_u32("ok").value(), 4294967295u);
  EXPECT_NE(root.required_string("missing").error().find("missing field `missing`"),
            std::string::npos);
}

TEST(WireJson, SyntaxErrorsCarryLineAndColumn) {
  auto doc = Document::parse("{\n\"a\": tru}");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().find("line 2"), std::string::npos) << doc.error();
}

// Depth 100 must still parse, so the limit lies somewhere between the two inputs.
TEST(WireJson, DeepNestingIsRefusedNotRecursed) {
  std::string deep(100000, '[');
  auto value = parse_value(deep);
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().find("recursion limit exceeded"), std::string::npos);
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_value(fine).has_value());
}

TEST(WireJson, SortedWriterOrdersKeysAtEveryDepth) {
  json::Value v{{"b", 1},
                {"a", json::Value{{"z", true}, {"B", nullptr}}},
                {"c", json::Value::array({2.5, "x"})}};
  // Sorting applies to object keys at each level; array elements keep their order.
  EXPECT_EQ(write_sorted(v), R"({"a":{"B":null,"z":true},"b":1,"c":[2.5,"x"]})");
}

}  // namespace
}  // namespace kiv::model::wire_json
