// The mail-center poll's pieces that need no mail center: which pairs a
// pass sends, which answers the scan looks at, and what it takes from a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/center/poll_requests.h"
#include "app/sync/center_poll.h"
#include "base/json.h"

namespace kiv::app::sync {
namespace {

using json::Value;

// The accounts made here differ only in id and in the two flags, so whether an account is polled
// can depend on nothing else.
center::Account poll_account(std::string id, bool disabled = false, bool blocked = false) {
  center::Account a;
  a.id = std::move(id);
  a.connectionId = "conn";
  a.email = "box@x.test";
  a.disabled = disabled;
  a.blocked = blocked;
  return a;
}

// Drains the request sequence until it returns an empty optional and writes each request as the
// account id, a space and the path, so one comparison covers both which accounts are polled and in
// what order.
std::vector<std::string> poll_pairs_of(std::vector<center::Account> accounts) {
  center::CenterPollRequests requests(std::move(accounts));
  std::vector<std::string> out;
  while (auto next = requests.center_next_poll_request()) {
    EXPECT_EQ(next->request.method, center::RequestMethod::GET);
    EXPECT_FALSE(next->request.body);
    out.push_back(next->account_id + " " + next->request.path);
  }
  return out;
}

TEST(CenterPollRequests, ActiveAccountsInStoredOrderOutboundFirst) {
  // B is disabled, so both of its requests are missing and A's pair is followed directly by C's.
  EXPECT_EQ(poll_pairs_of({poll_account("A"), poll_account("B", true), poll_account("C")}),
            (std::vector<std::string>{"A /outbound", "A /messages", "C /outbound", "C /messages"}));
  EXPECT_TRUE(poll_pairs_of({}).empty());
  // D is only blocked and E is both disabled and blocked. Either flag is enough to drop an
  // account, and with none left the first call already returns empty.
  EXPECT_TRUE(
      poll_pairs_of({poll_account("D", false, true), poll_account("E", true, true)}).empty());

  center::CenterPollRequests requests({poll_account("A")});
  auto outbound = requests.center_next_poll_request();
  auto inbox = requests.center_next_poll_request();
  // Stops the test here if either request is missing, because the lines below dereference both.
  ASSERT_TRUE(outbound && inbox);
  // The whole map is compared, so an extra parameter fails too. The mailbox is not part of the
  // query at this stage.
  EXPECT_EQ(outbound->request.query,
            (std::map<std::string, std::string>{{"page", "1"}, {"status", "sent"}}));
  EXPECT_EQ(inbox->request.query, (std::map<std::string, std::string>{
                                      {"folder", "inbox"}, {"page", "1"}, {"page_size", "100"}}));
}

// A missing folder or page counts as the inbox and page 1, and the page size does not matter.
// Another page, a search or read filter, or a folder spelled "Inbox" rules the request out.
TEST(CenterPageScan, QualifiesOnlyLiveFirstInboxPages) {
  struct Case {
    center::RequestMethod method;
    std::string path;
    std::map<std::string, std::string> query;
    // True stands for an answer served from the cache, which is refused even for a request that
    // would otherwise qualify.
    bool offline;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {center::RequestMethod::GET,
       "/messages",
       {{"folder", "inbox"}, {"page", "1"}, {"page_size", "100"}},
       false,
       true},
      {center::RequestMethod::GET, "/messages", {}, false, true},
      {center::RequestMethod::GET, "/messages", {{"page_size", "7"}}, false, true},
      {center::RequestMethod::GET, "/messages", {{"folder", "inbox"}, {"page", "2"}}, false, false},
      {center::RequestMethod::GET, "/messages", {{"folder", "sent"}}, false, false},
      {center::RequestMethod::GET, "/messages", {{"folder", "Inbox"}}, false, false},
      {center::RequestMethod::GET, "/messages", {{"q", "x"}}, false, false},
      {center::RequestMethod::GET, "/messages", {{"is_read", "false"}}, false, false},
      {center::RequestMethod::GET, "/messages", {{"folder", "inbox"}}, true, false},
      {center::RequestMethod::GET, "/outbound", {{"page", "1"}}, false, false},
      {center::RequestMethod::POST, "/messages", {}, false, false},
  };
  for (const auto& c : cases) {
    center::CenterRequest request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    // Only the offline flag is set, so the verdict cannot rest on the content of the page.
    center::Cached answer;
    answer.offline = c.offline;
    EXPECT_EQ(center_page_qualifies(request, answer), c.scanned) << c.path << " " << c.query.size();
  }
}

TEST(CenterPageScan, TakesTheInboxItemsOfTheAccountsMailbox) {
  // The first three ids are one UUID form each: hyphenated, braced in capitals, and bare hex. Each
  // later element breaks one rule: an id that is no UUID, the folder's case, the mailbox's case,
  // an unreadable date, and a value that is no object.
  const Value data = Value::parse(R"({"items": [
    {"id": "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11", "mailbox": "box@x.test", "folder": "inbox",
     "received_at": "1970-01-01T01:00:00.0019+01:00", "is_read": false,
     "sender": "Ann <ann@x.test>", "subject": "Hi"},
    {"id": "{6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A12}", "mailbox": "box@x.test", "folder": "inbox",
     "received_at": "1969-12-31T23:59:59Z", "is_read": true},
    {"id": "6f1c1d0e6a3b4c619a537f6f0b6d2a13", "mailbox": "box@x.test", "folder": "inbox",
     "received_at": "2026-01-01T00:00:00+00:00"},
    {"id": "42", "mailbox": "box@x.test", "folder": "inbox", "received_at": "2026-01-01T00:00:00Z"},
    {"id": "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a14", "mailbox": "box@x.test", "folder": "Inbox",
     "received_at": "2026-01-01T00:00:00Z"},
    {"id": "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a15", "mailbox": "BOX@x.test", "folder": "inbox",
     "received_at": "2026-01-01T00:00:00Z"},
    {"id": "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a16", "mailbox": "box@x.test", "folder": "inbox",
     "received_at": "yesterday"},
    "not an object"
  ]})");
  CenterPageItems page = center_page_items(data, "acc", "box@x.test");
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].id, "center:acc:6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11");
  // Positions are milliseconds since the Unix epoch in UTC. 01:00:00.0019 at +01:00 is 1.9 ms
  // after it, cut to 1.
  EXPECT_EQ(page.entries[0].position, 1);
  EXPECT_TRUE(page.entries[0].notify);
  // The id keeps the braces and capitals it arrived with; it is checked but not normalised.
  EXPECT_EQ(page.entries[1].id, "center:acc:{6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A12}");
  // One second before the epoch gives a negative position, not zero or a rejected item.
  EXPECT_EQ(page.entries[1].position, -1000);
  EXPECT_FALSE(page.entries[1].notify);
  EXPECT_FALSE(page.entries[2].notify);  // no "is_read" is never announced
  // Read messages become candidates too, in the same order as the entries. The entry's notify flag
  // is what tells them apart.
  ASSERT_EQ(page.candidates.size(), 3u);
  EXPECT_EQ(page.candidates[0].messageId, page.entries[0].id);
  EXPECT_EQ(page.candidates[0].fromAddr, "ann@x.test");
  EXPECT_EQ(page.candidates[0].subject, "Hi");
  // This item has no sender, which leaves the address empty and does not drop the item.
  EXPECT_EQ(page.candidates[1].fromAddr, "");
  EXPECT_FALSE(page.candidates[1].isContact);
  EXPECT_FALSE(page.candidates[1].messageClass);

  // Items of the wrong type, or data that is no object at all, give an empty page and no error.
  EXPECT_TRUE(
      center_page_items(Value::parse(R"({"items": {}})"), "acc", "box@x.test").entries.empty());
  EXPECT_TRUE(center_page_items(Value(), "acc", "box@x.test").entries.empty());
}

}  // namespace
}  // namespace kiv::app::sync
