/*
 * Checks how a sent message is found again in an IMAP mailbox: which sequence window is fetched,
 * how the returned header block splits into fields, which values count as a delivery id, and which
 * UID comes out. Answers are written as wire text and parsed by untagged_of, so find_delivery runs
 * on real parser output.
 */
#include "mail-imap/sent_lookup.h"

#include <gtest/gtest.h>

#include "mail-imap/tests/transcript.h"

namespace kiv::imap {
namespace {

using testing::untagged_of;

TEST(SentLookup, WindowIsTheNewest128BySequence) {
  struct Case {
    uint32_t exists;
    std::string set;
  };
  // Above 128 messages the window starts at exists - 127, else at 1: 129 gives 2:129 and 200 gives
  // 73:200. The rows 128 and 129 guard the switch.
  const Case cases[] = {{1, "1:1"}, {40, "1:40"}, {128, "1:128"}, {129, "2:129"}, {200, "73:200"}};
  for (const auto& c : cases) {
    auto cmd = sent_lookup_command("a3", c.exists);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->joined(), "a3 FETCH " + c.set +
                                 " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID X-KIV-DELIVERY-ID "
                                 "X-YV-MSGID)])\r\n");
  }
}

TEST(SentLookup, HeaderFields) {
  auto fields = header_fields_of(
      "Message-ID: <m1@x>\r\n"
      "X-KIV-DELIVERY-ID:\r\n"
      " d-42\r\n"
      "no colon here\r\n"
      "X-Name :  v \r\n"
      "Bad: \xff\r\n"
      "\r\n"
      "X-After: ignored\r\n");
  // Names come back in lower case and values trimmed, with the folded line joined to its field.
  // The blank before a colon stays in the name, a line without a colon gives no entry, and the
  // empty line ends the block, so X-After is absent.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"message-id", "<m1@x>"},
      {"x-kiv-delivery-id", "d-42"},
      {"x-name ", "v"},
      {"bad", "\xef\xbf\xbd"},
  };
  EXPECT_EQ(fields, expected);
  EXPECT_TRUE(header_fields_of(" leading continuation\r\n").empty());
}

TEST(SentLookup, DeliveryIdMatching) {
  struct Case {
    std::string header;
    std::string id;
    bool match;
  };
  const Case cases[] = {
      {"X-YV-MSGID: <d-1>\r\n\r\n", "d-1", true},
      {"x-yv-msgid: d-1\r\n\r\n", "d-1", true},
      {"X-YV-MSGID: <<d-1>>\r\n\r\n", "d-1", true},
      {"X-KIV-DELIVERY-ID: d-1\r\n\r\n", "d-1", true},
      {"X-Kiv-Delivery-Id: <d-1>\r\n\r\n", "d-1", false},  // taken as it stands
      {"X-KIV-DELIVERY-ID: D-1\r\n\r\n", "d-1", false},    // values are case-sensitive
      {"X-KIV-DELIVERY-ID:\r\n\td-1\r\n\r\n", "d-1", true},
      {"X-KIV-DELIVERY-ID : d-1\r\n\r\n", "d-1", false},  // the space is part of the name
      {"Message-ID: <d-1@example.test>\r\n\r\n", "d-1@example.test", true},
      {"Message-ID: <other@example.test>\r\n\r\n", "d-1@example.test", false},
      {"\r\n", "d-1", false},
      {"", "d-1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header_carries_delivery_id(c.header, c.id), c.match) << c.header;
}

TEST(SentLookup, FirstMatchingResponseGivesItsUid) {
  auto key = std::string("BODY[HEADER.FIELDS (MESSAGE-ID X-KIV-DELIVERY-ID X-YV-MSGID)]");
  // The literal's length comes from header.size(), so the parser takes the header whole. The uid
  // argument brings its own trailing space, so an empty one drops the item cleanly.
  auto response = [&](int seq, std::string uid, std::string header) {
    return "* " + std::to_string(seq) + " FETCH (" + uid + key + " {" +
           std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  };
  auto untagged = untagged_of(response(1, "UID 10 ", "Message-ID: <a@x>\r\n\r\n") +
                              "* 2 FETCH (UID 11 FLAGS (\\Seen))\r\n" +
                              response(3, "UID 12 ", "X-KIV-DELIVERY-ID: d-7\r\n\r\n") +
                              response(4, "UID 13 ", "X-YV-MSGID: <d-7>\r\n\r\n"));
  // Responses 3 and 4 both carry d-7; the earlier one wins, giving 12 and not 13.
  EXPECT_EQ(find_delivery(untagged, "d-7"), 12u);
  EXPECT_EQ(find_delivery(untagged, "a@x"), 10u);
  EXPECT_EQ(find_delivery(untagged, "nothing"), std::nullopt);
  // The match without a UID in its response is reported as none.
  auto no_uid = untagged_of(response(1, "", "X-KIV-DELIVERY-ID: d-7\r\n\r\n") +
                            response(2, "UID 5 ", "X-KIV-DELIVERY-ID: d-7\r\n\r\n"));
  EXPECT_EQ(find_delivery(no_uid, "d-7"), std::nullopt);
  // RFC822.HEADER counts as header data; a part's header does not.
  auto other = untagged_of(
      "* 1 FETCH (UID 3 BODY[1.HEADER] {22}\r\nX-KIV-DELIVERY-ID: q\r\n)\r\n"
      "* 2 FETCH (UID 4 RFC822.HEADER {22}\r\nX-KIV-DELIVERY-ID: q\r\n)\r\n");
  EXPECT_EQ(find_delivery(other, "q"), 4u);
}

}  // namespace
}  // namespace kiv::imap
