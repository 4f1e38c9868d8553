// Draft rows and their attachment lists, on a real store file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mail-core/store/drafts.h"

namespace kiv::store {
namespace {

using mail::OutgoingAttachment;
using testing::add_account;
using testing::StoreTest;

// The first two tests feed JSON texts to the attachment list reader and check either the parsed
// list or a part of the error message. The DraftRowTest cases insert rows with plain SQL and read
// them back through list, which runs map_local_draft_row on each row. That mapper also decodes the
// attachment JSON, so the last test shows how a parse failure in one row reaches the caller of the
// listing.
TEST(OutgoingAttachments, AcceptedForms) {
  const OutgoingAttachment a{"att1", "report.pdf", "application/pdf", 1234};
  // The size is 2^64 - 1, the largest unsigned 64-bit value, which would be lost if the reader
  // went through a double or a signed integer.
  const OutgoingAttachment big{"b", "big.bin", "application/octet-stream", 18446744073709551615ull};
  struct Case {
    std::string_view text;
    std::vector<OutgoingAttachment> want;
  };
  // An attachment may be an object with its keys in any order, where unknown keys are skipped even
  // when nested, or an array of the four values in fixed order. Both forms may stand in one list,
  // which keeps its order.
  const Case cases[] = {
      {"[]", {}},
      {" \n[ ]\t", {}},
      {R"([{"id":"att1","filename":"report.pdf","mime":"application/pdf","size":1234}])", {a}},
      {R"([{"size":1234,"mime":"application/pdf","filename":"report.pdf","id":"att1"}])", {a}},
      {R"([{"id":"att1","thumbnail":{"w":[1,2]},"filename":"report.pdf",)"
       R"("mime":"application/pdf","size":1234,"x":null}])",
       {a}},
      {R"([["att1","report.pdf","application/pdf",1234]])", {a}},
      {R"([["b","big.bin","application/octet-stream",18446744073709551615],)"
       R"({"id":"att1","filename":"report.pdf","mime":"application/pdf","size":1234}])",
       {big, a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = deserialize_outgoing_attachments(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(OutgoingAttachments, RefusedForms) {
  struct Case {
    std::string_view text;
    // Looked for anywhere in the message, so the text around it can change without breaking the
    // test.
    std::string_view error_part;
  };
  // Sizes must be whole and not negative, a repeated key is an error instead of the last one
  // winning, the array form takes exactly four values, and nothing but blanks may follow the
  // closing bracket.
  const Case cases[] = {
      {"", ""},
      {"null", "expected a sequence"},
      {R"({"id":"a"})", "expected a sequence"},
      {R"([{"id":"a","filename":"f","mime":"m"}])", "missing field `size`"},
      {R"([{"id":"a","filename":"f","mime":"m","size":-1}])", "u64"},
      {R"([{"id":"a","filename":"f","mime":"m","size":1.5}])", "u64"},
      {R"([{"id":7,"filename":"f","mime":"m","size":1}])", "invalid type"},
      {R"([{"id":"a","id":"b","filename":"f","mime":"m","size":1}])", "duplicate field `id`"},
      {R"(["a"])", "struct OutgoingAttachment"},
      {R"([["a","f","m"]])",
       "invalid length 3, expected struct OutgoingAttachment with 4 elements"},
      {R"([["a","f","m",1,2]])", ""},
      {R"([] x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = deserialize_outgoing_attachments(c.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
  }
}

class DraftRowTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1");
  }

  // The mapper reads columns by position, so this SELECT must keep its order. updated_at is ISO
  // text, which sorts by time, so the newest draft comes first.
  Result<std::vector<mail::LocalDraft>> list() {
    auto stmt = prepare(store(),
                        "SELECT id,account_id,to_addr,cc,bcc,subject,body,html,in_reply_to,"
                        "updated_at,attachments_json,origin_message_id FROM local_drafts "
                        "WHERE account_id='a1' ORDER BY updated_at DESC");
    if (!stmt) return std::unexpected(stmt.error());
    return collect_rows(*stmt, map_local_draft_row);
  }
};

TEST_F(DraftRowTest, MapsEveryColumn) {
  // html is 2 in the first row to show that a nonzero value other than 1 also reads as true. The
  // second row covers the opposite cases: 0, an empty list and a NULL origin.
  exec(
      "INSERT INTO local_drafts (id,account_id,to_addr,cc,bcc,subject,body,html,in_reply_to,"
      "updated_at,attachments_json,origin_message_id) VALUES "
      "('d1','a1','to@x','cc@x','bcc@x','Hi','Body',2,'<r@x>','2026-01-02T03:04:05Z',"
      "'[[\"att1\",\"r.pdf\",\"application/pdf\",9]]','<o@x>'),"
      "('d0','a1','','','','','',0,'','2025-01-01T00:00:00Z','[]',NULL)");
  auto drafts = list();
  ASSERT_TRUE(drafts) << format_mail_error(drafts.error());
  ASSERT_EQ(drafts->size(), 2u);
  // The three recipient fields hold different addresses, so columns swapped in the mapper would
  // fail the comparison.
  const mail::LocalDraft want{"d1",
                              "a1",
                              "to@x",
                              "cc@x",
                              "bcc@x",
                              "Hi",
                              "Body",
                              true,
                              "<r@x>",
                              "2026-01-02T03:04:05Z",
                              {{"att1", "r.pdf", "application/pdf", 9}},
                              "<o@x>"};
  EXPECT_EQ((*drafts)[0], want);
  EXPECT_FALSE((*drafts)[1].html);
  EXPECT_FALSE((*drafts)[1].originMessageId);
  EXPECT_TRUE((*drafts)[1].attachments.empty());
}

TEST_F(DraftRowTest, ADamagedListFailsTheListing) {
  // The intact draft is newer and is therefore read first, yet the listing returns the error and
  // not the rows mapped before it.
  exec(
      "INSERT INTO local_drafts (id,account_id,updated_at) VALUES ('good','a1','2026-01-01');"
      "INSERT INTO local_drafts (id,account_id,updated_at,attachments_json) "
      "VALUES ('bad','a1','2025-01-01','[] trailing')");
  auto drafts = list();
  ASSERT_FALSE(drafts);
  EXPECT_EQ(drafts.error().kind, mail::MailErrorKind::Storage);
  // Index 10 is the zero-based place of attachments_json in list's SELECT, so it changes if
  // columns are moved. rfind with position 0 tests for a prefix, leaving the parser's own wording
  // after it open.
  EXPECT_EQ(drafts.error().detail.rfind("Conversion error from type Text at index: 10, ", 0), 0u)
      << drafts.error().detail;
}

}  // namespace
}  // namespace kiv::store
