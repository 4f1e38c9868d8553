// Full-text ranking with the column weights, the structured search and its
// statement, and stored vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mail-core/content/fts_terms.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/search.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// Each test starts with two accounts that have one INBOX each: folder f belongs to acc and g to
// other. The accounts are added before the folders that name them.
class Search : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "acc");
    add_account(store(), "other");
    add_folder(store(), "f", "acc", "INBOX");
    add_folder(store(), "g", "other", "INBOX");
  }
  // Both overloads keep the order of the results, so comparing with a list of ids checks the sort
  // order as well as the membership.
  static std::vector<std::string> ids(const std::vector<FtsHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.message_id);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<mail::MessageEnvelope>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  }
};

// A lower score is a better hit, and the expected order matches neither the insertion order nor
// the uid order, so only ranking by weight can produce it.
TEST_F(Search, ColumnWeightsRankTheHits) {
  // The term sits in one column of each message; every column holds the
  // same number of words, so only the weights differ.
  const std::string filler = "lorem ipsum";
  struct Row {
    std::string id;
    int column;  // 0 subject, 1 from_addr, 2 to_addr, 3 body, 4 preview
  };
  for (const Row& r :
       {Row{"in-body", 3}, Row{"in-from", 1}, Row{"in-subject", 0}, Row{"in-preview", 4}}) {
    // Each column gets three words. For column 3 the body reads "lorem ipsum quarterly", the other
    // four columns read "lorem ipsum dolor", and the uid is 4. Since "dolor" stays in four columns
    // of every message, the last check of this test finds all four.
    std::array<std::string, 5> cols;
    cols.fill(filler + " dolor");
    cols[static_cast<std::size_t>(r.column)] = filler + " quarterly";
    testing::TestMessage m{.id = r.id,
                           .account = "acc",
                           .folder = "f",
                           .uid = static_cast<std::int64_t>(r.column + 1)};
    m.subject = cols[0];
    m.from_addr = cols[1];
    m.to_addr = cols[2];
    m.body = cols[3];
    m.preview = cols[4];
    add_message(store(), m);
  }
  // The argument is a full-text expression, not plain text; the inner double quotes make the word
  // a quoted string in that syntax.
  auto hits = store_fts_search(store(), "\"quarterly\"", 50);
  ASSERT_TRUE(hits) << format_mail_error(hits.error());
  EXPECT_EQ(ids(*hits),
            (std::vector<std::string>{"in-subject", "in-preview", "in-from", "in-body"}));
  // The comparison is strict, so two columns with equal weight would fail here even if their hits
  // came back in the expected order.
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_LT((*hits)[i - 1].score, (*hits)[i].score);
  EXPECT_LT(hits->front().score, 0.0);

  // Diacritics are folded by the tokenizer.
  EXPECT_EQ(ids(*store_fts_search(store(), "\"dólor\"", 50)).size(), 4u);
}

// The limit is brought into the range 1 to 200, and an expression that cannot be parsed is an
// error, not an empty result.
TEST_F(Search, LimitsAndRefusals) {
  {
    // One transaction holds all the inserts, so the 210 rows are committed once and not one by
    // one. There must be more than 200 matches, or the upper bound could not be told from running
    // out of rows.
    auto tx = Transaction::begin(store());
    for (int uid = 1; uid <= 210; ++uid) {
      add_message(store(), {.id = "m" + std::to_string(uid),
                            .account = "acc",
                            .folder = "f",
                            .uid = uid,
                            .subject = "invoice"});
    }
    ASSERT_TRUE(tx->commit());
  }
  // 0 is raised to 1, 500 is cut to 200, and 7 lies in the range and is used as given.
  EXPECT_EQ(store_fts_search(store(), "invoice", 0)->size(), 1u);
  EXPECT_EQ(store_fts_search(store(), "invoice", 500)->size(), 200u);
  EXPECT_EQ(store_fts_search(store(), "invoice", 7)->size(), 7u);

  // The missing closing quote is found by the full-text parser, and its message reaches the caller
  // unchanged in the error detail.
  auto bad = store_fts_search(store(), "\"unbalanced", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, mail::MailErrorKind::Storage);
  EXPECT_EQ(bad.error().detail, "unterminated string");

  // A full-text row without a map row is not returned.
  exec(
      "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) "
      "VALUES (9999, 'orphan', '', '', '', '')");
  // The word does match in the index, but the row has no map entry that leads to a message, so the
  // search succeeds with no hits.
  EXPECT_TRUE(store_fts_search(store(), "orphan", 10)->empty());
}

// Pins the exact SQL text and the parameter order, because each ?N must point at the N-th entry of
// params. A change in the order of the conditions has to change both together.
TEST_F(Search, StatementAndParameters) {
  MessageSearchFilter filter;
  filter.terms = {"report"};
  auto built = build_message_search(filter, std::string("acc"), 20);
  // The account takes ?1 and the term ?2. The four column tests share ?2, so one term adds one
  // parameter, not four.
  EXPECT_EQ(built.params, (std::vector<std::string>{"acc", "%report%"}));
  EXPECT_EQ(built.sql,
            std::string(kEnvelopeSelect) +
                " WHERE account_id = ?1 AND (subject LIKE ?2 ESCAPE '\\' OR preview LIKE ?2 "
                "ESCAPE '\\' OR from_name LIKE ?2 ESCAPE '\\' OR from_addr LIKE ?2 ESCAPE "
                "'\\') ORDER BY uid DESC LIMIT 20");

  // Sets the fields that the first filter left out, except the recipients, to show the order of
  // the conditions: sender, text, subject, attachment flag, attachment kinds, file name.
  MessageSearchFilter all;
  all.from_terms = {"ann"};
  all.text_terms = {"q3"};
  all.subject_terms = {"50%"};
  all.has_attachments = true;
  all.attachment_kinds = {AttachmentKind::archive};
  all.filename_terms = {"Plan"};
  built = build_message_search(all, std::nullopt, 0);
  // The percent sign typed in "50%" is escaped, while the outer ones remain wildcards. The archive
  // kind expands to two MIME patterns and five file extensions, ?4 to ?10, which pushes the file
  // name term to ?11. The has_attachments condition is written as a literal and takes no
  // parameter.
  EXPECT_EQ(built.params,
            (std::vector<std::string>{"%ann%", "%q3%", "%50\\%%", "%zip%", "%compressed%", "%.zip",
                                      "%.rar", "%.7z", "%.tar", "%.gz", "%Plan%"}));
  const std::string exists =
      "EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND ";
  // Conditions are joined with AND, the alternatives of one kind with OR inside parentheses. Only
  // patterns built from typed terms carry ESCAPE. "Plan" is bound as typed, so LOWER is applied to
  // both sides of its comparison. The limit 0 becomes LIMIT 1.
  EXPECT_EQ(built.sql,
            std::string(kEnvelopeSelect) +
                " WHERE (from_name LIKE ?1 ESCAPE '\\' OR from_addr LIKE ?1 ESCAPE '\\') AND "
                "(subject LIKE ?2 ESCAPE '\\' OR preview LIKE ?2 ESCAPE '\\') AND subject LIKE "
                "?3 ESCAPE '\\' AND has_attachments = 1 AND (" +
                exists + "a.mime LIKE ?4) OR " + exists + "a.mime LIKE ?5) OR " + exists +
                "LOWER(a.filename) LIKE ?6) OR " + exists + "LOWER(a.filename) LIKE ?7) OR " +
                exists + "LOWER(a.filename) LIKE ?8) OR " + exists +
                "LOWER(a.filename) LIKE ?9) OR " + exists + "LOWER(a.filename) LIKE ?10)) AND " +
                exists +
                "LOWER(a.filename) LIKE LOWER(?11) ESCAPE '\\') ORDER BY uid DESC LIMIT 1");
  // With no filter and no account there is no WHERE at all, and 999 is cut to 200.
  EXPECT_TRUE(build_message_search({}, std::nullopt, 999)
                  .sql.ends_with("FROM messages ORDER BY uid DESC LIMIT 200"));
}

// Runs the built statements against real rows. Several rows are near misses, so a filter that is
// too wide returns an extra id and fails.
TEST_F(Search, StructuredMatches) {
  struct Msg {
    std::string id;
    std::string account;
    std::int64_t uid;
    std::string subject;
    std::string from_name;
    std::string preview;
    std::string att_name;  // empty: no attachment
    std::string att_mime;
    bool deleted = false;
  };
  // m1 has "50 percent" next to the "50%" of m6, and the "axb" of m6 would match a_b if the
  // underscore were a wildcard. m2 is an image by its extension only and m3 by its MIME type only,
  // both in upper case.
  const std::vector<Msg> messages = {
      {"m1", "acc", 1, "Budget 50 percent", "Ann", "", "", ""},
      {"m2", "acc", 2, "Photos", "Bob", "from the trip", "scan.HEIC", "application/octet-stream"},
      {"m3", "acc", 3, "Logo", "Cy", "", "logo", "IMAGE/PNG"},
      {"m4", "other", 4, "Contract", "Dee", "please sign", "Contract.PDF", "application/pdf"},
      {"m5", "acc", 5, "Old budget", "Ann", "", "", "", true},
      {"m6", "acc", 6, "Sale 50% off", "Eve", "axb here", "", ""},
      {"m7", "acc", 7, "a_b test", "Fay", "", "", ""},
      {"m8", "acc", 8, "path", "Gus", "under c:\\new", "", ""},
  };
  for (const auto& m : messages) {
    add_message(store(), {.id = m.id,
                          .account = m.account,
                          .folder = m.account == "acc" ? "f" : "g",
                          .uid = m.uid,
                          .subject = m.subject,
                          .from_name = m.from_name,
                          .deleted = m.deleted,
                          .preview = m.preview});
    // The flag on the message is set along with the attachment row, because the has_attachments
    // filter reads the flag while the kind and file name filters look into the attachments table.
    if (!m.att_name.empty()) {
      exec("INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('a-" + m.id + "', '" +
           m.id + "', '" + m.att_name + "', '" + m.att_mime +
           "');"
           "UPDATE messages SET has_attachments=1 WHERE id='" +
           m.id + "'");
    }
  }
  // Only m3 gets this recipient, so the search for "ZOE@" shows that to_addr is searched and that
  // case is ignored.
  exec("UPDATE messages SET to_addr='Zoe <zoe@example.org>' WHERE id='m3'");
  struct Case {
    std::string name;
    MessageSearchFilter filter;
    std::optional<std::string> account;
    std::vector<std::string> want;
  };
  // Expected ids are listed by falling uid. In the last case "budget" alone would find m5 and m1
  // and "bob" alone m2; since both must hold, nothing is left.
  const std::vector<Case> cases = {
      {"empty filter: every message, deleted too",
       {},
       std::nullopt,
       {"m8", "m7", "m6", "m5", "m4", "m3", "m2", "m1"}},
      {"account", {}, "other", {"m4"}},
      {"term in sender name, any case", {.terms = {"ANN"}}, std::nullopt, {"m5", "m1"}},
      {"50% matches only itself", {.subject_terms = {"50%"}}, std::nullopt, {"m6"}},
      {"an underscore is no wildcard", {.terms = {"a_b"}}, std::nullopt, {"m7"}},
      {"a backslash is literal", {.text_terms = {"c:\\new"}}, std::nullopt, {"m8"}},
      {"text term in the preview", {.text_terms = {"trip"}}, std::nullopt, {"m2"}},
      {"from term", {.from_terms = {"dee"}}, std::nullopt, {"m4"}},
      {"recipient in to_addr only", {.recipients = {"ZOE@"}}, std::nullopt, {"m3"}},
      {"recipient not in the subject", {.recipients = {"budget"}}, std::nullopt, {}},
      {"image by mime or extension",
       {.attachment_kinds = {AttachmentKind::image}},
       std::nullopt,
       {"m3", "m2"}},
      {"pdf twice is pdf once",
       {.attachment_kinds = {AttachmentKind::pdf, AttachmentKind::pdf}},
       std::nullopt,
       {"m4"}},
      {"file name term ignores case", {.filename_terms = {"contract.pdf"}}, std::nullopt, {"m4"}},
      {"has attachments", {.has_attachments = true}, "acc", {"m3", "m2"}},
      {"all conditions hold", {.terms = {"budget"}, .from_terms = {"bob"}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The limit of 50 is above the eight messages, so no case loses a match to it.
    auto found = store_search_messages(store(), c.filter, c.account, 50);
    ASSERT_TRUE(found) << c.name << ": " << format_mail_error(found.error());
    EXPECT_EQ(ids(*found), c.want) << c.name;
  }
  EXPECT_EQ(store_search_messages(store(), {}, std::nullopt, 2)->size(), 2u);
}

// Writes the floats as an SQL blob literal of 32-bit values, lowest byte first. 1.0f has the bits
// 3f800000 and becomes 0000803f. The extra argument adds that many zero bytes, two hex digits
// each, to make a blob whose length does not fit its dimension.
std::string blob_of(const std::vector<float>& values, std::size_t extra = 0) {
  std::string hex = "x'";
  for (float f : values) {
    // The bits are copied out and then shifted, so the byte order of the result does not depend on
    // the machine.
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) hex += fmt::format("{:02x}", (bits >> (8 * i)) & 0xff);
  }
  hex += std::string(extra * 2, '0') + "'";
  return hex;
}

// What the user types, through the query builder, against text indexed as
// the sync pass indexes it (CJK spaced out).
TEST_F(Search, TypedTermsWithPunctuationFindTheirMessages) {
  struct Row {
    const char* id;
    const char* subject;
    const char* body;
  };
  // The rows come in confusable pairs: "INV2024001" against "INV-2024-001", and "email" against
  // "e-mail". Each spelling must find only its own message.
  const Row rows[] = {
      {"invoice", "Invoice INV-2024-001 is due", "Payment terms: 30 days."},
      {"other-invoice", "Invoice INV-2024-002", "Pay by wire."},
      {"joined", "INV2024001", "Send an email."},
      {"hyphen", "Contact", "Please e-mail john@example.com, don't call."},
      {"report", "Q3 \u2013 report", "Figures (c++ build) attached."},
      {"cjk", "会议-纪要", "见附件"},
  };
  std::int64_t uid = 1;
  for (const Row& r : rows) {
    testing::TestMessage m{.id = r.id, .account = "acc", .folder = "f", .uid = uid++};
    m.subject = mail::fts_space_cjk(r.subject);
    m.body = mail::fts_space_cjk(r.body);
    add_message(store(), m);
  }
  struct Case {
    const char* typed;
    std::vector<std::string> hits;
  };
  // "inv-2024-00" finds both invoices because the end of the typed text matches as a prefix: 00
  // begins 001 and 002. Punctuation that means something in the full-text syntax, such as quotes,
  // parentheses and the colon, must not cause an error.
  const Case cases[] = {
      {"INV-2024-001", {"invoice"}},
      {"inv-2024-00", {"invoice", "other-invoice"}},
      {"INV2024001", {"joined"}},
      {"e-mail", {"hyphen"}},
      {"john@example.com", {"hyphen"}},
      {"don't", {"hyphen"}},
      {"Q3 \u2013 report", {"report"}},
      {"(c++) build", {"report"}},
      {"terms: 30", {"invoice"}},
      {"会议-纪要", {"cjk"}},
      {"\"INV-2024-001\" due!", {"invoice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto query = mail::build_fts_match_query(c.typed);
    ASSERT_TRUE(query);
    auto hits = store_fts_search(store(), *query, 50);
    ASSERT_TRUE(hits) << *query << ": " << format_mail_error(hits.error());
    auto found = ids(*hits);
    // Ranking is not under test here, so both sides are sorted before they are compared.
    std::sort(found.begin(), found.end());
    auto expected = c.hits;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << *query;
  }
}

// Rows whose dimension or blob length is not acceptable are skipped without an error, while a
// value of the wrong type fails the whole load.
TEST_F(Search, StoredVectors) {
  for (int uid = 1; uid <= 5; ++uid) {
    add_message(store(), {.id = "v" + std::to_string(uid),
                          .account = "acc",
                          .folder = "f",
                          .uid = uid,
                          .index = false});
  }
  // For the model emb only v1 is usable: 3 floats in 12 bytes. v2 has 16 bytes for the same
  // dimension, and v3 has dimension 0. The blob of v4 does fit its dimension, so 8193 itself is
  // what rules it out.
  exec(
      "INSERT INTO ai_vectors (message_pk, model, dim, vec) VALUES "
      "('v1', 'emb', 3, " +
      blob_of({1.0f, -2.5f, 0.125f}) +
      "),"
      "('v2', 'emb', 3, " +
      blob_of({1.0f, 2.0f, 3.0f}, 4) +
      "),"
      "('v3', 'emb', 0, x''),"
      "('v4', 'emb', 8193, " +
      blob_of(std::vector<float>(8193, 0.5f)) +
      "),"
      "('v5', 'other', 1, " +
      blob_of({9.0f}) + ")");
  auto loaded = store_load_vectors(store(), "emb", 100);
  ASSERT_TRUE(loaded) << format_mail_error(loaded.error());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), (StoredVector{"v1", "emb", 3, {1.0f, -2.5f, 0.125f}}));
  // A limit of 0 still returns one row, as in the message searches.
  EXPECT_EQ(store_load_vectors(store(), "other", 0)->front().values, std::vector<float>{9.0f});
  EXPECT_TRUE(store_load_vectors(store(), "none", 10)->empty());

  exec("UPDATE ai_vectors SET dim='3' WHERE message_pk='v1'");  // stored as an integer
  EXPECT_EQ(store_load_vectors(store(), "emb", 100)->size(), 1u);
  // The column now holds text where a blob is expected, which is reported as a storage error.
  exec("UPDATE ai_vectors SET vec='text' WHERE message_pk='v1'");
  EXPECT_EQ(store_load_vectors(store(), "emb", 100).error().kind, mail::MailErrorKind::Storage);
}

}  // namespace
}  // namespace kiv::store
