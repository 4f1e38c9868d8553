/*
 * Checks how mail center answers are kept in the settings and used again when offline. It covers
 * the text form of an entry, the key derived from a request, the local effect of a change on one
 * item, and the lists put together from stored pages. The fixture writes entries for one account
 * through the same key and put functions that the lookups rely on, so a stored page is found by
 * repeating its request. Entries are stored with offline false and come back from the offline
 * lookups with offline true.
 */
#include "app/center/cache.h"

#include <gtest/gtest.h>

#include "app/center/transport.h"
#include "app/tests/center/center_harness.h"

namespace kiv::center {
namespace {

using testing::CenterStateTest;
using testing::request_from;

TEST(CenterCached, WrittenAndReadForms) {
  // "b" stands before "a" on purpose: the written text must keep the order of the data's keys.
  const Cached cached{json::Value::parse(R"({"b":1,"a":[true]})"), false,
                      "2026-01-02T03:04:05.5+00:00"};
  EXPECT_EQ(
      serialize_cached(cached),
      R"({"data":{"b":1,"a":[true]},"offline":false,"cachedAt":"2026-01-02T03:04:05.5+00:00"})");
  EXPECT_EQ(deserialize_cached(serialize_cached(cached)).value(), cached);
  // Reading is wider than writing. It also takes a three-element array in the order data, offline,
  // cachedAt, and an object with its keys in another order and an unknown key among them.
  EXPECT_EQ(deserialize_cached(R"([null,true,"t"])").value(), (Cached{nullptr, true, "t"}));
  EXPECT_EQ(deserialize_cached(R"({"cachedAt":"t","x":1,"offline":true,"data":null})").value(),
            (Cached{nullptr, true, "t"}));
  // A missing field, a wrong type, a repeated key, an array of two or four elements, and text that
  // is not an object or array are all refused. Null data is fine as long as the key is present, as
  // the case above shows.
  for (std::string_view unreadable :
       {R"({"offline":true,"cachedAt":"t"})", R"({"data":1,"cachedAt":"t"})",
        R"({"data":1,"offline":true})", R"({"data":1,"offline":"true","cachedAt":"t"})",
        R"({"data":1,"offline":true,"cachedAt":5})",
        R"({"data":1,"data":2,"offline":true,"cachedAt":"t"})", R"([1,true])", R"([1,true,"t",4])",
        "nope", R"("text")"}) {
    EXPECT_FALSE(deserialize_cached(unreadable)) << unreadable;
  }
}

TEST(CenterCached, AnswerTimes) {
  using std::chrono::system_clock;
  // This many seconds after the epoch is 2026-01-02T03:04:05 UTC.
  const auto base = system_clock::time_point(std::chrono::seconds(1767323045));
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 120000
  // microseconds give .120, 123456 give .123456, and 1000 nanoseconds give .000001.
  const std::vector<std::pair<system_clock::duration, std::string>> cases = {
      {std::chrono::nanoseconds(0), "2026-01-02T03:04:05+00:00"},
      {std::chrono::milliseconds(500), "2026-01-02T03:04:05.500+00:00"},
      {std::chrono::microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
      {std::chrono::microseconds(120000), "2026-01-02T03:04:05.120+00:00"},
      {std::chrono::nanoseconds(7), "2026-01-02T03:04:05.000000007+00:00"},
      {std::chrono::nanoseconds(1000), "2026-01-02T03:04:05.000001+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(format_cached_at(base + std::chrono::duration_cast<system_clock::duration>(offset)),
              text);
  }
}

// Goldens checked with Python's hashlib:
//   base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
TEST(CenterCacheKey, Goldens) {
  // The second and third requests share a digest: an empty query and a null body count as absent.
  // The last one holds a non-ASCII letter, which pins the bytes that are hashed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"method":"GET","path":"/messages","query":{"page":"1","folder":"inbox"}})",
       "GzsPou9EFamfXiI8nQ-DlJLJUxB_rkOTv6xq0FML8eU"},
      {R"({"method":"GET","path":"/messages"})", "2Mdd7yLLQ78GAxs5XoBG0cqMg2V7vRidMIyM6r4Diqc"},
      {R"({"method":"GET","path":"/messages","query":{},"body":null})",
       "2Mdd7yLLQ78GAxs5XoBG0cqMg2V7vRidMIyM6r4Diqc"},
      {R"({"method":"POST","path":"/outbound","body":{"send":true,"a":"é"}})",
       "FNYP1PxGcOT-gFRvpeTKg8r9Lst4n7AYoZI01W38nE4"},
  };
  for (const auto& [request, digest] : cases) {
    EXPECT_EQ(center_cache_key("acc-1", request_from(request)).value(),
              "mail-center:data:acc-1:cache:" + digest)
        << request;
  }
  // An empty object is a body, unlike null, so it must lead to another entry.
  EXPECT_NE(
      center_cache_key("a", request_from(R"({"method":"GET","path":"/messages"})")),
      center_cache_key("a", request_from(R"({"method":"GET","path":"/messages","body":{}})")));
}

// Each case checks both the returned flag and the item itself, because the flag alone would not
// show a wrong or partial edit.
TEST(CenterCacheAction, ChangesOfOneItem) {
  struct ActionCase {
    std::string request;
    std::string item;
    std::string after;  // the item afterwards; equal to `item` when unchanged
    bool changed;
  };
  const std::string id = "0d0e9c2a-6a8b-4b1c-9d3e-1f2a3b4c5d6e";
  const std::string item = R"({"id":")" + id + R"(","folder":"inbox","is_read":false})";
  // PATCH copies the fields it knows, whatever their type: "starred" becomes "yes" and "folder"
  // becomes null, while "x" is dropped. The flag means that the action applied, not that a value
  // differs: restoring an item already in the inbox returns true. mark_read without ids goes by
  // folder, and without a folder it takes the item as it is. An unknown action, a missing body,
  // another id or an item that is not an object changes nothing.
  const std::vector<ActionCase> cases = {
      {R"({"method":"PATCH","path":"/messages/)" + id + R"(","body":{"is_read":true,"x":1}})", item,
       R"({"id":")" + id + R"(","folder":"inbox","is_read":true})", true},
      {R"({"method":"PATCH","path":"/messages/)" + id +
           R"(","body":{"starred":"yes","folder":null}})",
       item, R"({"id":")" + id + R"(","folder":null,"is_read":false,"starred":"yes"})", true},
      {R"({"method":"PATCH","path":"/messages/other","body":{"is_read":true}})", item, item, false},
      {R"({"method":"PATCH","path":"/messages/)" + id + R"("})", item, item, false},
      {R"({"method":"PATCH","path":"/messages/)" + id + R"(","body":{"is_read":true}})", "[1]",
       "[1]", false},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"trash","ids":[")" + id +
           R"("]}})",
       item, R"({"id":")" + id + R"(","folder":"trash","is_read":false})", true},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"restore","ids":[")" + id +
           R"("]}})",
       item, R"({"id":")" + id + R"(","folder":"inbox","is_read":false})", true},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"trash","ids":["x"]}})", item,
       item, false},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"mark_read","folder":"inbox"}})",
       item, R"({"id":")" + id + R"(","folder":"inbox","is_read":true})", true},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"mark_read","folder":"trash"}})",
       item, item, false},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"mark_read"}})",
       R"({"id":"n","is_read":false})", R"({"id":"n","is_read":true})", true},
      {R"({"method":"POST","path":"/message-actions","body":{"action":"archive","ids":[")" + id +
           R"("]}})",
       item, item, false},
      {R"({"method":"POST","path":"/outbound","body":{"is_read":true}})", item, item, false},
  };
  for (const auto& c : cases) {
    json::Value value = json::Value::parse(c.item);
    EXPECT_EQ(apply_cached_action(request_from(c.request), value), c.changed) << c.request;
    EXPECT_EQ(value, json::Value::parse(c.after)) << c.request;
  }
}

class CenterCacheStore : public CenterStateTest {
 protected:
  // The address "me@x" matters here: offline lists keep only items whose "mailbox" equals it.
  Account account_{"acc", "c1", "https://mail.kiv.example", "s", "me@x", "Me", false, false};

  // The ASSERT macros return from this helper only, not from the calling test, which goes on after
  // a failed write.
  void cache(std::string_view request, std::string_view data, std::string at) {
    auto key = center_cache_key(account_.id, request_from(request));
    ASSERT_TRUE(key);
    ASSERT_TRUE(center_cache_put(state(), *key, Cached{json::Value::parse(data), false, at}));
  }
  // Gives null when no list could be built, which lets a test compare the result with nullptr. A
  // storage error also fails the test, while a missing list does not.
  json::Value offline_list(std::string_view query) {
    auto request =
        request_from(R"({"method":"GET","path":"/messages","query":)" + std::string(query) + "}");
    auto list = center_cache_offline_list(state(), account_, request);
    EXPECT_TRUE(list);
    if (!list || !*list) return nullptr;
    EXPECT_TRUE((*list)->offline);
    return (*list)->data;
  }
  // An item without an id shows up as "?", so it cannot slip through a comparison unnoticed.
  static std::vector<std::string> ids(const json::Value& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(json::string_or(item, "id", "?"));
    return out;
  }
};

TEST_F(CenterCacheStore, OfflineListRules) {
  EXPECT_EQ(offline_list("{}"), nullptr);
  // m3 belongs to another mailbox and m4 names none, so neither may appear in any list below.
  cache(R"({"method":"GET","path":"/messages","query":{"folder":"inbox"}})",
        R"({"total":3,"items":[
          {"id":"m1","mailbox":"me@x","folder":"inbox","is_read":false,"subject":"Hello WORLD",
           "sender":"a@x","received_at":"2026-01-02"},
          {"id":"m2","mailbox":"me@x","folder":"inbox","is_read":true,"subject":"Re","sender":"b@x",
           "received_at":"2026-01-03"},
          {"id":"m3","mailbox":"someone@x","folder":"inbox","is_read":true},
          {"id":"m4","folder":"inbox","is_read":true}]})",
        "2026-01-03T00:00:00+00:00");
  // m1 is here again with another folder and a later time than the inbox page, as if it had been
  // moved between the two answers.
  cache(R"({"method":"GET","path":"/messages","query":{"folder":"trash"}})",
        R"({"total":2,"items":[
          {"id":"m1","mailbox":"me@x","folder":"trash","is_read":false,"subject":"Hello WORLD",
           "received_at":"2026-01-02"},
          {"id":"t1","mailbox":"me@x","folder":"trash","is_read":"no"},
          {"id":"t0","mailbox":"me@x","folder":"trash","is_read":true}]})",
        "2026-01-04T00:00:00+00:00");
  // An outbound page has no "total": not a message list.
  cache(R"({"method":"GET","path":"/outbound"})",
        R"({"has_more":false,"items":[{"id":"o1","mailbox":"me@x","folder":"inbox"}]})",
        "2026-01-09T00:00:00+00:00");
  // A detail page adds its text body to the search.
  cache(R"({"method":"GET","path":"/messages/m2"})",
        R"({"message":{"id":"m2","text_body":"Das Straßenfest"}})", "2026-01-01T00:00:00+00:00");

  json::Value all = offline_list("{}");
  // m1 comes from the later trash page; undated items last, greater id first.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"m2", "m1", "t1", "t0"}));
  EXPECT_EQ(all["items"][1]["folder"], "trash");
  // Counted after merging and filtering: m1, m2, t1 and t0. The stored totals, 3 and 2, are not
  // added up.
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 100);
  // Pins the order of the written keys, with "items" first.
  EXPECT_EQ(json::write_ordered(all).substr(0, 9), R"({"items":)");

  struct ListCase {
    std::string query;
    std::vector<std::string> ids;
  };
  // Filters see the merged items, so "inbox" no longer finds m1. "0" and the empty text mean false
  // for is_read, and t1, whose is_read is the text "no", matches neither value. Search ignores
  // case but does not treat "ss" and "ß" as equal, and it also looks at the sender. Page 0 acts as
  // page 1. The last page number is the largest 64-bit value; its offset at 100 per page does not
  // fit in 64 bits, and the result must still be an empty page.
  const std::vector<ListCase> cases = {
      {R"({"folder":"trash"})", {"m1", "t1", "t0"}},
      {R"({"folder":"inbox"})", {"m2"}},
      {R"({"is_read":"true"})", {"m2", "t0"}},
      {R"({"is_read":"false"})", {"m1"}},
      {R"({"is_read":"0"})", {"m1"}},
      {R"({"is_read":""})", {"m1"}},
      {R"({"q":"hello world"})", {"m1"}},
      {R"({"q":"STRASSE"})", {}},
      {R"({"q":"straßenfest"})", {"m2"}},
      {R"({"q":"b@x"})", {"m2"}},
      {R"({"page_size":"1","page":"2"})", {"m1"}},
      {R"({"page_size":"2","page":"0"})", {"m2", "m1"}},
      {R"({"page":"3"})", {}},
      {R"({"page":"18446744073709551615","page_size":"100"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(offline_list(c.query)), c.ids) << c.query;
  // Sizes are held between 1 and 100: 500 becomes 100 and "+0" becomes 1. Text that does not read
  // as an unsigned number, such as "-5" or "ab", gives the default of 100. A leading plus is
  // accepted.
  EXPECT_EQ(offline_list(R"({"page_size":"500"})")["page_size"], 100);
  EXPECT_EQ(offline_list(R"({"page_size":"-5"})")["page_size"], 100);
  EXPECT_EQ(offline_list(R"({"page_size":"ab"})")["page_size"], 100);
  EXPECT_EQ(offline_list(R"({"page_size":"+0"})")["page_size"], 1);
  EXPECT_EQ(offline_list(R"({"page":"+2","page_size":"1"})")["page"], 2);
  // The total covers all matches, even when the page asked for lies past the end.
  EXPECT_EQ(offline_list(R"({"page":"3"})")["total"], 4);

  auto request = request_from(R"({"method":"GET","path":"/messages"})");
  // The list carries the time of its latest message page, January 4. The outbound page from
  // January 9 has no part in it.
  EXPECT_EQ(center_cache_offline_list(state(), account_, request).value()->cachedAt,
            "2026-01-04T00:00:00+00:00");
}

TEST_F(CenterCacheStore, OfflineAnswersFallBackToTheExactRequest) {
  const std::string detail = R"({"method":"GET","path":"/unread-counts"})";
  cache(detail, R"({"inbox":2})", "2026-01-02T00:00:00+00:00");
  auto request = request_from(detail);
  auto key = center_cache_key(account_.id, request).value();
  // A path other than "/messages" is answered from the entry under its own key, with its time kept
  // and offline turned to true.
  auto answer = center_cache_offline_answer(state(), account_, request, key).value();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            (Cached{json::Value::parse(R"({"inbox":2})"), true, "2026-01-02T00:00:00+00:00"}));
  // No list page cached: "/messages" takes its own entry, and without one
  // there is no answer.
  auto messages = request_from(R"({"method":"GET","path":"/messages"})");
  auto messages_key = center_cache_key(account_.id, messages).value();
  EXPECT_EQ(center_cache_offline_answer(state(), account_, messages, messages_key).value(),
            std::nullopt);
  // This entry has no "total", so no list can be built from it and the lookup goes on to the exact
  // key.
  cache(R"({"method":"GET","path":"/messages"})", R"({"items":[]})", "t");
  EXPECT_EQ(center_cache_offline_answer(state(), account_, messages, messages_key).value()->data,
            json::Value::parse(R"({"items":[]})"));

  // An unreadable entry fails the list, not the exact answers of others.
  put_setting("mail-center:data:acc:cache:broken", "{");
  EXPECT_EQ(center_cache_offline_list(state(), account_, messages).error(),
            center_error(CenterCode::storage));
  EXPECT_TRUE(center_cache_offline_answer(state(), account_, request, key).value());
}

// A change that the center has accepted is replayed on each stored page, so offline reads agree
// with it before the next download.
TEST_F(CenterCacheStore, AcceptedChangesReachTheCache) {
  const std::string id = "0d0e9c2a-6a8b-4b1c-9d3e-1f2a3b4c5d6e";
  // The same message is stored twice, as an item in a list and under "message" in its detail page;
  // one PATCH has to reach both.
  cache(R"({"method":"GET","path":"/messages"})",
        R"({"total":2,"items":[{"id":")" + id +
            R"(","mailbox":"me@x","is_read":false},)"
            R"({"id":"other","mailbox":"me@x","is_read":false}]})",
        "2026-01-01T00:00:00+00:00");
  cache(R"({"method":"GET","path":"/messages/)" + id + R"("})",
        R"({"message":{"id":")" + id + R"(","is_read":false,"text_body":"x"}})",
        "2026-01-01T00:00:00+00:00");
  cache(R"({"method":"GET","path":"/outbound"})",
        R"({"has_more":false,"items":[{"id":"o1"},{"id":"o2"}]})", "2026-01-01T00:00:00+00:00");
  cache(R"({"method":"GET","path":"/outbound","query":{"page":"2"}})",
        R"({"has_more":false,"items":[{"id":"o3"}]})", "2026-01-01T00:00:00+00:00");
  // Comparing all settings also catches an entry rewritten with only a new time.
  const auto before = settings();

  // Another id: nothing changes, nothing is written.
  ASSERT_TRUE(center_cache_after_mutation(
      state(), account_.id,
      request_from(R"({"method":"PATCH","path":"/messages/nope","body":{"is_read":true}})"),
      "2026-02-01T00:00:00+00:00"));
  EXPECT_EQ(settings(), before);

  ASSERT_TRUE(center_cache_after_mutation(state(), account_.id,
                                          request_from(R"({"method":"PATCH","path":"/messages/)" +
                                                       id + R"(","body":{"is_read":true}})"),
                                          "2026-02-01T00:00:00+00:00"));
  auto list = center_cache_get(
                  state(), center_cache_key(account_.id,
                                            request_from(R"({"method":"GET","path":"/messages"})"))
                               .value())
                  .value();
  ASSERT_TRUE(list);
  // A page that was changed takes the time of the change, and the other item on it stays as it
  // was.
  EXPECT_EQ(list->cachedAt, "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(list->data["items"][0]["is_read"], true);
  EXPECT_EQ(list->data["items"][1]["is_read"], false);
  auto detail =
      center_cache_get(
          state(),
          center_cache_key(account_.id,
                           request_from(R"({"method":"GET","path":"/messages/)" + id + R"("})"))
              .value())
          .value();
  EXPECT_EQ(detail->data["message"]["is_read"], true);

  // An outbound action drops the pages that hold its item.
  ASSERT_TRUE(center_cache_after_mutation(
      state(), account_.id,
      request_from(
          R"({"method":"POST","path":"/outbound-actions","body":{"action":"delete","ids":["o2"]}})"),
      "2026-02-02T00:00:00+00:00"));
  // The whole page goes, o1 included, rather than just the deleted o2. The second outbound page,
  // which holds only o3, and the message list stay.
  EXPECT_FALSE(center_cache_get(
                   state(), center_cache_key(account_.id,
                                             request_from(R"({"method":"GET","path":"/outbound"})"))
                                .value())
                   .value());
  EXPECT_TRUE(
      center_cache_get(
          state(), center_cache_key(
                       account_.id,
                       request_from(R"({"method":"GET","path":"/outbound","query":{"page":"2"}})"))
                       .value())
          .value());
  EXPECT_TRUE(center_cache_get(
                  state(), center_cache_key(account_.id,
                                            request_from(R"({"method":"GET","path":"/messages"})"))
                               .value())
                  .value());

  // One entry that cannot be read makes the whole update report a storage error, even though the
  // PATCH is aimed at another page.
  put_setting("mail-center:data:acc:cache:0", "not json");
  EXPECT_EQ(
      center_cache_after_mutation(
          state(), account_.id,
          request_from(R"({"method":"PATCH","path":"/messages/)" + id + R"(","body":{}})"), "t")
          .error(),
      center_error(CenterCode::storage));
}

}  // namespace
}  // namespace kiv::center
