// The managed service's record readers: what each accepts and refuses,
// by text reading (no repeated keys) and by document reading (the last of
// repeated keys).
#include <gtest/gtest.h>

#include <string>

#include "mail-ai/managed/records.h"

namespace kiv::ai::managed {
namespace {

// Has no trailing comma, so it has to be the last member wherever it is pasted in.
constexpr const char* kRates = R"("rates":{"input":1,"output":2,"cache_read":3,"cache_write":4})";

std::string model(const std::string& members) { return R"({"id":"m1",)" + members + "}"; }
// `extra` is placed in front of "name" and must bring its own trailing comma, or be empty.
std::string full_model(const std::string& extra = "") {
  return model(extra +
               R"("name":"M","supports_tools":true,"max_input_tokens":100,)"
               R"("max_output_tokens":10,)" +
               std::string(kRates));
}
std::string catalogue(const std::string& models) { return R"({"data":[)" + models + "]}"; }

// Builds a whole answer around the given summary and buckets. The "extra" member beside "data" is
// unknown to the reader, so each accepted row also shows that unknown nested values are skipped.
std::string balance(const std::string& summary, const std::string& buckets = "[]") {
  return R"({"data":{"enabled":true,"summary":)" + summary + R"(,"buckets":)" + buckets +
         R"(,"next_grants":[{"at":"2027-01-01T00:00:00Z","credits_micro":7}]},)"
         R"("extra":{"deep":[1,{"x":null}]}})";
}
std::string summary(const std::string& available) {
  return R"({"available_micro":)" + available + R"(,"reserved_micro":1,"debt_micro":0})";
}

// The amount must be written as a plain integer within the signed 64-bit range. Both limits are
// read exactly and one above the maximum is refused; 5.0 and 5e0 are refused as well, although
// their value is whole.
TEST(ManagedRecords, BalanceAmountsAreIntegerLiteralsOnly) {
  struct Case {
    const char* available;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"-3", true, -3},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"\"5\"", false, 0},
      {"5.0", false, 0},
      {"5e0", false, 0},
      {"null", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    auto read = read_balance_answer(balance(summary(c.available)));
    // ASSERT stops here when the outcome is wrong, so the value below is not taken from a failed
    // read.
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->summary.available_micro, c.value);
    }
  }
}

TEST(ManagedRecords, BalanceShapes) {
  // The nested "note" is not a field of a bucket and has to be skipped without spoiling the fields
  // around it.
  const std::string bucket =
      R"({"expires_at":"2027-02-01T00:00:00Z","approved_micro":10,"spent_micro":2,)"
      R"("reserved_micro":1,"usable":true,"note":{"nested":{"deep":[1,2]}}})";
  struct Case {
    std::string body;
    bool ok;
  };
  // Whitespace after the document is accepted and other text is not. Where "data" appears twice
  // the last one decides: a complete first one followed by null is refused, the reverse is read.
  // Rows 0 and 11 are used again by index below, so a row inserted before them shifts those
  // checks.
  const Case cases[] = {
      {balance(summary("5"), "[" + bucket + "]"), true},
      {balance(summary("5"), "[]"), true},
      {balance(summary("5"), "null"), false},
      {balance(summary("5"), R"([{"expires_at":"x","approved_micro":1,"spent_micro":0,)"
                             R"("reserved_micro":0,"usable":"true"}])"),
       false},
      {R"([{"data":{}}])", false},
      {R"({"other":1})", false},
      {R"({"data":null})", false},
      {"", false},
      {balance(summary("5")) + " x", false},
      {balance(summary("5")) + " \r\n\t ", true},
      {R"({"data":{"enabled":true,"summary":{"available_micro":1,"reserved_micro":1,)"
       R"("debt_micro":0},"buckets":[],"next_grants":[]},"data":null})",
       false},
      // The last "data" is read, and a repeated key inside it keeps its last value.
      {R"({"data":null,"data":{"enabled":false,"enabled":true,"summary":{"available_micro":1,)"
       R"("reserved_micro":1,"debt_micro":0},"buckets":[],"next_grants":[]}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_balance_answer(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
  }
  auto last = read_balance_answer(cases[11].body);
  ASSERT_TRUE(last);
  // "enabled" is false first and true second in that row, so true proves that the later value was
  // kept.
  EXPECT_TRUE(last->enabled);
  auto with_bucket = read_balance_answer(cases[0].body);
  ASSERT_TRUE(with_bucket);
  ASSERT_EQ(with_bucket->buckets.size(), 1u);
  EXPECT_EQ(with_bucket->buckets[0].expires_at, "2027-02-01T00:00:00Z");
  EXPECT_EQ(with_bucket->buckets[0].approved_micro, 10);
  ASSERT_EQ(with_bucket->next_grants.size(), 1u);
  EXPECT_EQ(with_bucket->next_grants[0].credits_micro, 7);
}

// Unlike the balance reader, this one refuses repeated keys anywhere in the text, even inside the
// unknown member "x".
TEST(ManagedRecords, CatalogueModels) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An empty "retention" is a valid value, and the unknown "x" is skipped.
  const std::string policy =
      R"("data_policy":[{"provider":"P","reviewId":"r1","termsUrl":"https://t","retention":"",)"
      R"("deletion":"d","processingRegion":"EU","x":1}],)";
  // One bad model refuses the whole catalogue, as the row with a good model followed by
  // "supports_tools":1 shows. Token limits are unsigned 32-bit: 4294967295 is read, while
  // 4294967296 and -1 are refused. "data_policy" may be absent or empty but not null, and all four
  // rates are required.
  const Case cases[] = {
      {catalogue(full_model()), true},
      {catalogue(""), true},
      {catalogue(full_model(policy)), true},
      {catalogue(full_model(R"("data_policy":[],)")), true},
      {catalogue(full_model(R"("data_policy":null,)")), false},
      {catalogue(model(R"("supports_tools":true,"max_input_tokens":1,"max_output_tokens":1,)" +
                       std::string(kRates))),
       false},
      {catalogue(full_model() + "," +
                 model(R"("name":"N","supports_tools":1,"max_input_tokens":1,)"
                       R"("max_output_tokens":1,)" +
                       std::string(kRates))),
       false},
      {catalogue(model(R"("name":"N","supports_tools":false,"max_input_tokens":4294967295,)"
                       R"("max_output_tokens":0,)" +
                       std::string(kRates))),
       true},
      {catalogue(model(R"("name":"N","supports_tools":false,"max_input_tokens":4294967296,)"
                       R"("max_output_tokens":0,)" +
                       std::string(kRates))),
       false},
      {catalogue(model(R"("name":"N","supports_tools":false,"max_input_tokens":-1,)"
                       R"("max_output_tokens":0,)" +
                       std::string(kRates))),
       false},
      {catalogue(model(R"("name":"N","supports_tools":false,"max_input_tokens":1,)"
                       R"("max_output_tokens":0,"rates":{"input":1,"output":2,"cache_read":3}})")),
       false},
      {R"({"data":[],"data":[]})", false},
      {R"({"data":[],"x":{"a":1,"a":2}})", false},
      {catalogue("") + " ;", false},
      {R"({"data":null})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_models(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
  }
  auto with_policy = read_models(cases[2].body);
  ASSERT_TRUE(with_policy);
  // A reference into with_policy, which therefore has to outlive the checks that follow.
  const Model& m = with_policy->data.at(0);
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.name, "M");
  EXPECT_TRUE(m.supports_tools);
  EXPECT_EQ(m.max_input_tokens, 100u);
  EXPECT_EQ(m.input_rate, 1);
  EXPECT_EQ(m.cache_write_rate, 4);
  ASSERT_EQ(m.data_policy.size(), 1u);
  EXPECT_EQ(m.data_policy[0].review_id, "r1");
  EXPECT_EQ(m.data_policy[0].retention, "");
  // A missing "data_policy" reads as an empty list, not as an error.
  EXPECT_TRUE(read_models(cases[0].body)->data.at(0).data_policy.empty());
}

TEST(ManagedRecords, TranscriptAndDisclosureEnvelopes) {
  struct Case {
    std::string body;
    bool ok;
  };
  // "text" must be a string inside "data" and may appear once; unknown members next to it are
  // allowed. Spaces and a newline may follow the document, a stray letter may not.
  const Case transcripts[] = {
      {R"({"data":{"text":"hi"}})", true},
      {R"({"id":1,"data":{"lang":"en","text":"hi"}})", true},
      {R"({"data":{"text":"hi"}}  )"
       "\n",
       true},
      {R"({"data":{"text":"hi"}}x)", false},
      {R"({"data":{}})", false},
      {R"({"text":"hi"})", false},
      {R"({"data":{"text":null}})", false},
      {R"({"data":{"text":1}})", false},
      {R"({"data":{"text":"a","text":"b"}})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : transcripts) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_transcript_answer(c.body).has_value(), c.ok);
  }
  // The members stand in a different order than in the policy used for the catalogue, so reading
  // must not depend on order.
  const std::string record =
      R"({"reviewId":"r","provider":"p","termsUrl":"u","retention":"","deletion":"d",)"
      R"("processingRegion":"g"})";
  // One incomplete or mistyped record refuses the whole list: the first bad row lacks "termsUrl",
  // the second has a number for "retention". An empty list is valid, null or an object in its
  // place is not.
  const Case disclosures[] = {
      {R"({"data":[]})", true},
      {R"({"v":2,"data":[)" + record + "," + record + "]}", true},
      {R"({"data":[{"reviewId":"r","provider":"p","retention":"","deletion":"d",)"
       R"("processingRegion":"g"}]})",
       false},
      {R"({"data":[{"reviewId":"r","provider":"p","termsUrl":"u","retention":3,"deletion":"d",)"
       R"("processingRegion":"g"}]})",
       false},
      {R"({"data":null})", false},
      {R"({"data":{}})", false},
      {R"({"data":[]} ])", false},
  };
  for (const auto& c : disclosures) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_disclosures_answer(c.body).has_value(), c.ok);
  }
  // The same record is listed twice and both copies are kept; duplicates are not merged.
  EXPECT_EQ(read_disclosures_answer(disclosures[1].body)->size(), 2u);
}

}  // namespace
}  // namespace kiv::ai::managed
