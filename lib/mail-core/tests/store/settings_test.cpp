// The settings table, the stored AI model configuration, time-based ids and
// stored date texts.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/time.h"
#include "mail-core/model_config.h"
#include "mail-core/store/ids.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::StoreTest;

// Each test runs against the store supplied by the StoreTest base. Rows go in through the settings
// functions or raw SQL, and are checked through either side.
class Settings : public StoreTest {};

TEST_F(Settings, RoundTripsAndMissingKeys) {
  // Two layers are checked: the outer result says the read worked, the inner optional says whether
  // a row exists. A missing key is therefore a success without a value, not an error.
  auto missing = store_get_setting(store(), "never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // An empty value is stored as a value, so it stays distinct from a missing key.
  ASSERT_TRUE(store_put_setting(store(), "empty", ""));
  EXPECT_EQ(store_get_setting(store(), "empty")->value(), "");

  // Values come back byte for byte, JSON or not.
  const std::string value = "{\"proxyUrl\":\"http://127.0.0.1:3128\"}\n\xe4\xb8\xad";
  // The value ends in a newline and a three-byte UTF-8 character, so trimming or re-encoding on
  // the way in or out would show up here.
  ASSERT_TRUE(store_put_setting(store(), std::string(kNetworkProxyKey), value));
  EXPECT_EQ(store_get_setting(store(), kNetworkProxyKey)->value(), value);

  // Keys are case-sensitive.
  ASSERT_TRUE(store_put_setting(store(), "Key", "upper"));
  ASSERT_TRUE(store_put_setting(store(), "key", "lower"));
  EXPECT_EQ(store_get_setting(store(), "Key")->value(), "upper");
  EXPECT_EQ(store_get_setting(store(), "key")->value(), "lower");

  ASSERT_TRUE(store_delete_setting(store(), "key"));
  ASSERT_TRUE(store_delete_setting(store(), "key")) << "deleting a missing key succeeds";
  // Only the lower-case row may go; a delete that ignored case would also take "Key".
  EXPECT_FALSE(store_get_setting(store(), "key")->has_value());
  EXPECT_EQ(store_get_setting(store(), "Key")->value(), "upper");
}

TEST_F(Settings, SecondWriteUpdatesTheRowInPlace) {
  ASSERT_TRUE(store_put_setting_at(store(), "modelConfig", "first", 100));
  // The rowid is remembered so that the second write can be shown to reach the same row, not
  // merely one with the same key.
  std::int64_t rowid = query_int("SELECT rowid FROM ai_settings WHERE key='modelConfig'");
  ASSERT_TRUE(store_put_setting_at(store(), "modelConfig", "second", 200));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_settings"), 1);
  EXPECT_EQ(query_int("SELECT rowid FROM ai_settings WHERE key='modelConfig'"), rowid);
  // The update must replace the time as well as the value: 100 becomes 200.
  EXPECT_EQ(query_int("SELECT updated_at FROM ai_settings"), 200);
  EXPECT_EQ(store_get_setting(store(), "modelConfig")->value(), "second");

  // The clock is read on both sides of the write, since store_put_setting picks its own time.
  // Equality is allowed because all three readings may fall in the same second.
  std::int64_t before = time::unix_seconds_now();
  ASSERT_TRUE(store_put_setting(store(), "modelConfig", "third"));
  std::int64_t stamped = query_int("SELECT updated_at FROM ai_settings");
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, time::unix_seconds_now());
}

TEST_F(Settings, ListingIsInByteOrderOfTheKey) {
  // The keys are inserted out of order, so a listing in insertion order fails. Each value is
  // derived from its key, which lets the loop below detect values paired with the wrong key.
  for (std::string key :
       {"mail-notify:v1:acc", "mail-center:accounts", "gmail_app_password_ai_consent:v2:z", "Zeta",
        "alpha", "mail-center:data:x:cache:y"}) {
    ASSERT_TRUE(store_put_setting(store(), key, "v:" + key));
  }
  auto pairs = store_list_settings(store());
  ASSERT_TRUE(pairs);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *pairs) {
    keys.push_back(k);
    EXPECT_EQ(v, "v:" + k);
  }
  // Upper-case 'Z' (0x5A) sorts before 'a' (0x61), so "Zeta" comes first; an order that ignored
  // case would put it last.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "alpha", "gmail_app_password_ai_consent:v2:z",
                                            "mail-center:accounts", "mail-center:data:x:cache:y",
                                            "mail-notify:v1:acc"}));
}

TEST_F(Settings, UnreadableRowFailsTheWholeListing) {
  ASSERT_TRUE(store_put_setting(store(), "a", "ok"));
  // Raw SQL is needed to plant a blob in a column that is read as text.
  exec("INSERT INTO ai_settings (key, value) VALUES ('b', x'00ff')");
  auto pairs = store_list_settings(store());
  // Row "a" is readable, yet no partial list comes back: a caller gets every setting or an error.
  ASSERT_FALSE(pairs);
  EXPECT_EQ(pairs.error().kind, mail::MailErrorKind::Storage);
  auto one = store_get_setting(store(), "b");
  ASSERT_FALSE(one);
  EXPECT_EQ(format_mail_error(one.error()),
            "storage error: Invalid column type Blob at index: 0, name: value");
}

TEST_F(Settings, FailuresCarrySqliteText) {
  // With the table gone the write fails inside SQLite, and its message must reach the caller
  // unchanged behind the "storage error: " prefix.
  exec("DROP TABLE ai_settings");
  auto put = store_put_setting(store(), "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(format_mail_error(put.error()), "storage error: no such table: ai_settings");
}

// The stored model configuration.

mail::SlotConfig slot(std::string p) { return {p, p + "-model", "https://" + p, "responses"}; }

TEST(ModelConfig, WrittenFormAndRoundTrip) {
  // The empty last member is the review list. The expected text below has no cloudDataReviews at
  // all, so an empty list is left out when written.
  mail::AiConfig config{slot("a"), slot("s"), slot("e"), {}};
  std::string text = mail::serialize_ai_config(config);
  // The whole text is compared, which fixes the member order, the key spelling and the absence of
  // white space.
  EXPECT_EQ(
      text,
      R"({"assistant":{"providerId":"a","modelId":"a-model","baseUrl":"https://a","format":"responses"},)"
      R"("summarizer":{"providerId":"s","modelId":"s-model","baseUrl":"https://s","format":"responses"},)"
      R"("embedding":{"providerId":"e","modelId":"e-model","baseUrl":"https://e","format":"responses"}})");
  auto back = mail::deserialize_ai_config(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, config);
  EXPECT_EQ(mail::serialize_ai_config(*back), text);

  // The repeated "r2" and the unsorted order must survive, so the list may not be turned into a
  // set or sorted.
  config.cloudDataReviews = {"r2", "r1", "r2"};
  // The quote, backslash and newline need escapes in JSON, while the non-ASCII character is
  // expected unescaped.
  config.assistant.format = "a\"b\\c\n中";
  text = mail::serialize_ai_config(config);
  EXPECT_NE(text.find(R"("format":"a\"b\\c\n中")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"cloudDataReviews":["r2","r1","r2"]})"));
  EXPECT_EQ(*mail::deserialize_ai_config(text), config);
}

TEST(ModelConfig, ReaderAcceptsAndRefuses) {
  // The same slot in two accepted shapes: an object with named members, and an array whose
  // positions follow the field order. Both must read as pmuf.
  const std::string s4 = R"({"providerId":"p","modelId":"m","baseUrl":"u","format":"f"})";
  const std::string a4 = R"(["p","m","u","f"])";
  const mail::SlotConfig pmuf{"p", "m", "u", "f"};
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // A record in array form may have three elements, leaving the reviews empty, or four. Two are
  // too few, and a fifth counts as trailing characters. Reviews may be absent but not null. When
  // several fields are missing, the first in field order is named: with only "embedding" present,
  // the error is about `assistant`.
  const std::vector<Case> cases = {
      {"{\"assistant\":" + s4 + ",\"summarizer\":" + s4 + ",\"embedding\":" + s4 + "} \n", ""},
      // Extra members, in the record and in a slot, are skipped.
      {"{\"x\":[1,{}],\"assistant\":{\"apiKey\":\"k\",\"providerId\":\"p\",\"modelId\":\"m\","
       "\"baseUrl\":\"u\",\"format\":\"f\"},\"summarizer\":" +
           s4 + ",\"embedding\":" + s4 + "}",
       ""},
      {"[" + a4 + "," + a4 + "," + a4 + "]", ""},
      {"[" + a4 + "," + a4 + "," + a4 + ",[]]", ""},
      {"[" + a4 + "," + a4 + "]", "invalid length 2, expected struct AiConfig with 4 elements"},
      {"[" + a4 + "," + a4 + "," + a4 + ",[],1]", "trailing characters"},
      {"{\"assistant\":" + s4 + ",\"summarizer\":" + s4 + ",\"embedding\":" + s4 +
           ",\"cloudDataReviews\":null}",
       "invalid type: null, expected a sequence"},
      {"{\"assistant\":" + s4 + ",\"summarizer\":" + s4 + ",\"embedding\":" + s4 +
           ",\"cloudDataReviews\":[1]}",
       "invalid type: integer `1`"},
      {"{\"assistant\":{\"providerId\":\"p\",\"modelId\":\"m\",\"baseUrl\":\"u\"},"
       "\"summarizer\":" +
           s4 + ",\"embedding\":" + s4 + "}",
       "missing field `format`"},
      {"{\"assistant\":[\"p\",\"m\",\"u\"],\"summarizer\":" + s4 + ",\"embedding\":" + s4 + "}",
       "invalid length 3, expected struct SlotConfig with 4 elements"},
      {"{\"assistant\":[\"p\",\"m\",\"u\",\"f\",\"g\"],\"summarizer\":" + s4 +
           ",\"embedding\":" + s4 + "}",
       "trailing characters"},
      {"{\"assistant\":" + s4 + ",\"assistant\":" + s4 + ",\"summarizer\":" + s4 +
           ",\"embedding\":" + s4 + "}",
       "duplicate field `assistant`"},
      {"{\"assistant\":{\"providerId\":null,\"modelId\":\"m\",\"baseUrl\":\"u\",\"format\":\"f\"},"
       "\"summarizer\":" +
           s4 + ",\"embedding\":" + s4 + "}",
       "invalid type: null, expected a string"},
      {"{\"embedding\":" + s4 + "}", "missing field `assistant`"},
      {"{\"assistant\":" + s4 + ",\"embedding\":" + s4 + "}", "missing field `summarizer`"},
      {"\"config\"", "invalid type: string \"config\", expected struct AiConfig"},
      {"{\"assistant\":" + s4 + ",\"summarizer\":" + s4 + ",\"embedding\":" + s4 + "}x",
       "trailing characters"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto read = mail::deserialize_ai_config(c.text);
    if (c.error.empty()) {
      // The message is built only when the assertion fails, so error() is not called on a
      // successful read.
      ASSERT_TRUE(read) << c.text << "\n" << read.error().message;
      EXPECT_EQ(read->assistant, pmuf) << c.text;
      EXPECT_TRUE(read->cloudDataReviews.empty());
    } else {
      ASSERT_FALSE(read) << c.text;
      // The expected text is searched for within the message, so wording around it, such as a
      // position, is not fixed by this test.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.text << "\n"
                                                                       << read.error().message;
    }
  }
}

class StoredModelConfig : public StoreTest {};

TEST_F(StoredModelConfig, PutAndGetThroughTheSettingsTable) {
  mail::AiConfig config{slot("kiv-managed"), slot("openai"), slot("openai"), {"review-1"}};
  ASSERT_TRUE(store_put_setting(store(), kModelConfigKey, mail::serialize_ai_config(config)));
  auto stored = store_get_setting(store(), kModelConfigKey);
  // Both layers must hold before the double dereference below: the read succeeded and the row
  // exists.
  ASSERT_TRUE(stored && *stored);
  auto back = mail::deserialize_ai_config(**stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

// Time-based identifiers.

TEST(TimeBasedIds, FormatAndOrder) {
  // An id is the 128-bit number as 32 lower-case hex digits, padded with zeros: 0xabc gives 29
  // zeros and "abc". The fixed width makes string order equal numeric order.
  EXPECT_EQ(format_time_based_id(0), std::string(32, '0'));
  EXPECT_EQ(format_time_based_id(0xabc), std::string(29, '0') + "abc");
  unsigned __int128 big =
      (static_cast<unsigned __int128>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(format_time_based_id(big), "0123456789abcdeffedcba9876543210");

  // The generator remembers its last id. The second call repeats the tick and gets last + 1; the
  // third is 100 behind and still gets 1,000,000,002; the fourth is ahead, so its clock value is
  // used as it is.
  TimeBasedIds ids;
  // The same tick, and a clock that goes back, still give increasing ids.
  std::vector<std::string> got = {ids.next(1'000'000'000), ids.next(1'000'000'000),
                                  ids.next(999'999'900), ids.next(2'000'000'000)};
  EXPECT_EQ(got[0], format_time_based_id(1'000'000'000));
  EXPECT_EQ(got[1], format_time_based_id(1'000'000'001));
  EXPECT_EQ(got[2], format_time_based_id(1'000'000'002));
  EXPECT_EQ(got[3], format_time_based_id(2'000'000'000));
  // A fresh generator is needed, because the one above would answer a clock of 0 with its last id
  // plus one.
  TimeBasedIds early;
  EXPECT_EQ(early.next(0), std::string(32, '0')) << "a clock before 1970 reads as 0";
}

TEST(TimeBasedIds, ProcessWideIdsNeverCollide) {
  // All four vectors exist before the threads start and the outer vector never grows, so the
  // captured references stay valid. Each thread appends only to its own vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(new_time_based_id());
    });
  }
  // Joining first makes the results complete and free to read without synchronisation.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].size(), 32u);
      EXPECT_EQ(out[i].find_first_not_of("0123456789abcdef"), std::string::npos);
      if (i > 0) {
        // Within one thread the ids must strictly increase, even while other threads draw from the
        // same source.
        EXPECT_LT(out[i - 1], out[i]);
      }
      all.insert(out[i]);
    }
  }
  // The set drops duplicates, so 4 threads times 2,000 ids leave 8,000 entries only if no two
  // threads got the same id.
  EXPECT_EQ(all.size(), 8000u);
  // Nanoseconds since 1970: today is well past 1.7e18 ns.
  EXPECT_GT(new_time_based_id(), format_time_based_id(1'700'000'000'000'000'000ULL));
}

// Stored date texts.

TEST(ParseDatetimeSecs, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> secs;
  };
  // A bare date means midnight UTC, and a time without an offset is read as UTC. An offset is
  // removed to reach UTC: +08:00 subtracts 28,800 seconds, -01:30 adds 5,400. Fractions of a
  // second are dropped. The last case yields -1, so a refusal has to be nullopt and not a negative
  // number.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"2024-01-02", 1704153600},
      {"  2024-01-02\n", 1704153600},
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02t03:04:05z", 1704164645},
      {"2024-01-02 03:04:05+08:00", 1704164645 - 8 * 3600},
      {"2024-01-02T03:04:05.999-01:30", 1704164645 + 5400},
      {"2024-01-02 03:04:05", 1704164645},
      {"2024-01-02T03:04:05", 1704164645},
      {"2024-01-02 03:04:05 GMT", std::nullopt},
      {"2024-01-02 and more", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"Tue, 02 Jan 2024 03:04:05 +0000", std::nullopt},
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime_secs(c.text), c.secs) << c.text;
}

}  // namespace
}  // namespace kiv::store
