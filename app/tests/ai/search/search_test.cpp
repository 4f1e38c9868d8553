// The search routines and commands on a real store file: keyword, envelope
// and structured search, unified search, and the semantic side and index
// state with AI hooks that name a model and embed to a fixed vector.
#include "app/ai/search/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "app/ai/search/embed_index.h"
#include "app/ai/search/semantic_search.h"
#include "app/ai/search/unified_search.h"
#include "app/tests/commands/store_state.h"
#include "lib/mail-core/tests/store/fixture.h"
#include "mail-core/content/fts_terms.h"

namespace kiv::app {
namespace {

using store::AttachmentKind;
using store::MessageSearchFilter;

// Names a model and embeds every query to one vector (or fails).
class TestHooks : public ai::AiHooks {
 public:
  // Resetting this makes the hooks name no model, which the commands report as "semantic-off" in a
  // search and "noEndpoint" in the index status.
  std::optional<std::string> model = "embed-1";
  // With {1, 0} as the query, a stored vector's cosine is its first component divided by its
  // length, so expected scores can be worked out by hand. Reset, the embedding fails with
  // AI_NOT_AVAILABLE.
  std::optional<std::vector<float>> query_vector = std::vector<float>{1, 0};
  // Runs inside the embedding call, before its result is chosen, so a test can change the store in
  // the middle of a search.
  std::function<void()> during_embed;

  // Reads the field at call time, so a test can switch models between two commands without
  // installing new hooks.
  std::optional<std::string> default_none_hook() const override { return model; }
  platform::Task<ai::QueryVector> semantic_search_hook(std::string) override {
    if (during_embed) during_embed();
    if (!query_vector) co_return std::unexpected(ai::ai_error_new("AI_NOT_AVAILABLE", "off"));
    co_return *query_vector;
  }
};

// One message row plus its attachments. The folder is a folder row's id such as "acc:INBOX", not
// the display name, and the ids used below follow the pattern account, folder id, uid.
struct Msg {
  std::string id;
  std::string folder;
  std::int64_t uid;
  std::string subject;
  std::string from_addr;
  std::string to_addr;
  std::string body;
  std::vector<std::pair<std::string, std::string>> attachments{};  // name, mime
};

// Fixture with one account and two folders. The folder "acc:Gone" is left out on purpose, because
// add_mailbox puts a message there to show how the searches treat a missing folder row.
class SearchCommands : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    auto s = state_->store.lock();
    store::testing::add_account(**s, "acc");
    store::testing::add_folder(**s, "acc:INBOX", "acc", "INBOX", "inbox");
    store::testing::add_folder(**s, "acc:Work", "acc", "Work");
  }

  // Writes the message first and the attachments after it, since attachment rows refer to the
  // message by id. The inner block ends the store lock before the attachment statements go through
  // exec.
  void add(const Msg& m) {
    {
      auto s = state_->store.lock();
      // Indexed as the sync pass indexes: CJK spaced out.
      store::testing::add_message(**s, {.id = m.id,
                                        .account = "acc",
                                        .folder = m.folder,
                                        .uid = m.uid,
                                        .subject = m.subject,
                                        .from_addr = m.from_addr,
                                        .to_addr = m.to_addr,
                                        .body = mail::fts_space_cjk(m.body)});
    }
    // Attachment ids are the message id plus the position, so the second file of "acc:acc:INBOX:2"
    // becomes "acc:acc:INBOX:2-1". The has_attachments flag is set here as well, because
    // add_message is not told about attachments.
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      exec("INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('" + m.id + "-" +
           std::to_string(i) + "','" + m.id + "','" + m.attachments[i].first + "','" +
           m.attachments[i].second + "'); UPDATE messages SET has_attachments=1 WHERE id='" + m.id +
           "'");
    }
  }

  // Stores a vector as the raw bytes of its floats, with the element count as the dimension. {1,
  // 1} becomes dimension 2 and a blob of 8 bytes. A failed ASSERT leaves this helper but does not
  // stop the test that called it.
  void add_vector(std::string_view id, std::string_view model, const std::vector<float>& v) {
    auto s = state_->store.lock();
    auto stmt = store::prepare(**s,
                               "INSERT INTO ai_vectors (message_pk, model, dim, vec) "
                               "VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt);
    // Four bytes for each float. The dimension bound below has to agree with this size, as a row
    // where the two differ is skipped on reading.
    std::vector<std::uint8_t> blob(v.size() * 4);
    std::memcpy(blob.data(), v.data(), blob.size());
    stmt->bind_text(1, id).bind_text(2, model).bind_int(3, static_cast<std::int64_t>(v.size()));
    stmt->bind_blob(4, blob);
    ASSERT_TRUE(stmt->run());
  }

  // The usual mailbox of these tests.
  void add_mailbox() {
    // Holds "report" in the subject, so it is a keyword hit, and its PDF also makes it an
    // attachment hit. The unified search test relies on that overlap to see two sources on one
    // message.
    add({"acc:acc:INBOX:1",
         "acc:INBOX",
         1,
         "Quarterly report",
         "ann@example.org",
         "me@example.test",
         "numbers inside",
         {{"q3.pdf", "application/pdf"}}});
    // The photo has a generic mime type and an upper-case extension, so it counts as an image by
    // its file name alone. Next to the PDF it makes this the one message that satisfies two
    // attachment kinds at once.
    add({"acc:acc:INBOX:2",
         "acc:INBOX",
         2,
         "Holiday photos",
         "bob@example.org",
         "zoe@example.org",
         "会议纪要 attached",
         {{"beach.JPG", "application/octet-stream"}, {"plan.pdf", "application/pdf"}}});
    // Contains both characters of 会议 but not side by side, so a search that matched them singly
    // instead of as a phrase would wrongly return it. The attachment has no extension and is an
    // image by mime type alone.
    add({"acc:acc:Work:3",
         "acc:Work",
         3,
         "Budget review",
         "cy@example.org",
         "me@example.test",
         "会 then later 议 apart",
         {{"logo", "image/png"}}});
    // A message whose folder row is missing.
    exec("PRAGMA foreign_keys=OFF");
    add({"acc:acc:Gone:4", "acc:Gone", 4, "Orphan note", "dee@example.org", "me@example.test",
         "see the report"});
    // SQLite does not recheck existing rows when enforcement comes back on, so the orphan stays
    // while later inserts are checked again.
    exec("PRAGMA foreign_keys=ON");
  }

  AppState& state() { return *state_; }

  // The state shares ownership of the hooks, so the returned reference stays valid while they are
  // installed there. Changes made through it are seen by the next command.
  TestHooks& use_test_hooks() {
    auto hooks = std::make_shared<TestHooks>();
    state_->ai_hooks = hooks;
    return *hooks;
  }
};

// Keeps the order of the list, so comparing the result with a vector checks the ranking as well as
// the matches.
std::vector<std::string> envelope_ids(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  return ids;
}

TEST(StructuredQuery, OperatorsValuesAndPlainTerms) {
  struct Case {
    std::string query;
    MessageSearchFilter want;
  };
  // Operator names match in any case and their values are lower-cased, while plain terms keep
  // their case. Synonyms map to one kind without removing duplicates, so "has:image has:img" gives
  // image twice. An unknown or empty "has:" falls back to a plain term, but an empty "from:" or
  // "to:" is dropped. A carriage return does not separate terms, unlike space, tab and newline.
  const std::vector<Case> cases = {
      {"", {}},
      {"HAS:PDF has:image has:img",
       {.attachment_kinds = {AttachmentKind::pdf, AttachmentKind::image, AttachmentKind::image}}},
      {"has:doc has:word has:xls has:excel has:zip has:archive",
       {.attachment_kinds = {AttachmentKind::word, AttachmentKind::word, AttachmentKind::excel,
                             AttachmentKind::excel, AttachmentKind::archive,
                             AttachmentKind::archive}}},
      {"has:attachment", {.has_attachments = true}},
      {"has: has:movie Report", {.terms = {"has:", "has:movie", "Report"}}},
      {"subject:\"Quarterly Report\"", {.subject_terms = {"quarterly report"}}},
      {"From:Ann TO:zoe@ file:Q3.pdf",
       {.terms = {}, .from_terms = {"ann"}, .recipients = {"zoe@"}, .filename_terms = {"q3.pdf"}}},
      {"from: to:\"\"", {}},
      {"\"\"", {.terms = {""}}},
      {"a\tb\nc\rd", {.terms = {"a", "b", "c\rd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    MessageSearchFilter got = parse_structured_query(c.query);
    EXPECT_EQ(got.terms, c.want.terms);
    EXPECT_EQ(got.from_terms, c.want.from_terms);
    EXPECT_EQ(got.recipients, c.want.recipients);
    EXPECT_EQ(got.subject_terms, c.want.subject_terms);
    EXPECT_EQ(got.attachment_kinds, c.want.attachment_kinds);
    EXPECT_EQ(got.filename_terms, c.want.filename_terms);
    EXPECT_EQ(got.has_attachments, c.want.has_attachments);
    // Plain words land in terms; the parser leaves text_terms empty for all of these queries.
    EXPECT_TRUE(got.text_terms.empty());
  }
}

TEST_F(SearchCommands, KeywordSearchFindsCjkPhrasesAndChecksLimits) {
  add_mailbox();
  auto found = commands::ai_search(state(), "会议", std::nullopt);
  ASSERT_TRUE(found.ok());
  // Work:3 must be absent: its two characters are apart, and the query is matched as a phrase.
  EXPECT_EQ(envelope_ids(found.data()), std::vector<std::string>{"acc:acc:INBOX:2"});

  auto report = commands::ai_search(state(), "report", 200);
  ASSERT_TRUE(report.ok());
  // INBOX:1 matches by subject and Gone:4 by body, so a missing folder row does not hide a message
  // here. The limit of 200 is the highest one accepted.
  EXPECT_EQ(report.data().size(), 2u);

  // The two values just outside the allowed range. The command refuses them rather than clamping.
  for (std::uint32_t bad : {0u, 201u}) {
    auto refused = commands::ai_search(state(), "report", bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError("INVALID_ARGUMENT", "limit 需在 1–200"));
  }
  // Nothing searchable is left once the punctuation is gone, which counts as an empty result and
  // not as an error.
  auto nothing = commands::ai_search(state(), "( - * )", std::nullopt);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing.data().empty());

  // The routine below the command clamps where the command refuses, so a limit of 0 still gives
  // the best hit.
  auto hits = keyword_search_messages(state(), "report", 0);
  ASSERT_EQ(hits.size(), 1u);  // 0 is raised to 1
  EXPECT_EQ(hits[0].rank, 1u);
  // SQLite's bm25 gives better matches smaller, negative values, so a real match lies below zero.
  EXPECT_LT(hits[0].score, 0);

  // On a poisoned store the command reports an error, while the routine returns an empty list, so
  // its callers cannot tell a failure from no match.
  state().store.poison();
  EXPECT_EQ(commands::ai_search(state(), "report", std::nullopt).error(),
            AppError("INTERNAL", "storage lock"));
  EXPECT_TRUE(keyword_search_messages(state(), "report", 10).empty());
  EXPECT_TRUE(commands::ai_search(state(), "()", std::nullopt).ok());  // the store is not touched
}

TEST_F(SearchCommands, EnvelopesInTheOrderAsked) {
  add_mailbox();
  // An unknown id is skipped without an error, and an id asked for twice is returned twice.
  // Callers therefore cannot pair results with requests by position.
  auto listed = commands::ai_search_envelopes(
      state(), {"nope", "acc:acc:Work:3", "acc:acc:INBOX:1", "acc:acc:Work:3"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(envelope_ids(listed.data()),
            (std::vector<std::string>{"acc:acc:Work:3", "acc:acc:INBOX:1", "acc:acc:Work:3"}));
  // Poisoning the store first shows that an empty request is answered without needing it.
  state().store.poison();
  auto none = commands::ai_search_envelopes(state(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.data().empty());
}

TEST_F(SearchCommands, StructuredSearchOperators) {
  add_mailbox();
  struct Case {
    std::string query;
    std::optional<std::uint32_t> limit;
    std::vector<std::string> want;
  };
  // Operators combine with AND over the whole message: "has:pdf has:image" finds INBOX:2 because
  // one file is a PDF and another an image. A quoted subject must occur as one run of text, so the
  // swapped words find nothing. An empty operator filters nothing and lists every message up to
  // the limit, and a limit of 0 is raised to 1. The expected ids are in result order.
  const std::vector<Case> cases = {
      {"has:pdf has:image", std::nullopt, {"acc:acc:INBOX:2"}},
      {"HAS:PDF", std::nullopt, {"acc:acc:INBOX:2", "acc:acc:INBOX:1"}},
      {"has:image", std::nullopt, {"acc:acc:Work:3", "acc:acc:INBOX:2"}},
      {"subject:\"QUARTERLY report\"", std::nullopt, {"acc:acc:INBOX:1"}},
      {"subject:\"report quarterly\"", std::nullopt, {}},
      {"to:zoe@example", std::nullopt, {"acc:acc:INBOX:2"}},
      {"to:photos", std::nullopt, {}},  // recipients only, not the subject
      {"from:", 2, {"acc:acc:Gone:4", "acc:acc:Work:3"}},
      {"", 0, {"acc:acc:Gone:4"}},
      {"file:PLAN", std::nullopt, {"acc:acc:INBOX:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = commands::ai_attachment_search(state(), c.query, c.limit);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(envelope_ids(found.data()), c.want);
  }
}

TEST_F(SearchCommands, UnifiedSearchMergesSidesWithFolderNames) {
  add_mailbox();
  // The two sides read the query differently. "report" gives the keyword hits INBOX:1 and Gone:4,
  // while "has:pdf" brings in INBOX:2, which does not contain the word at all.
  auto reply = run(commands::ai_search_unified(state(), "  report has:pdf ", true, std::nullopt));
  ASSERT_TRUE(reply.ok());
  const auto& data = reply.data();
  EXPECT_EQ(data["query"], "report has:pdf");
  // The request is echoed even when it could not be met, so a client can tell "not asked for" from
  // "asked for but unavailable", with the reason in the notice.
  EXPECT_EQ(data["requestedSemantic"], true);
  EXPECT_EQ(data["semanticUsed"], false);
  EXPECT_EQ(data["notice"], "semantic-off");
  const auto& hits = data["hits"];
  ASSERT_EQ(hits.size(), 3u);
  std::vector<std::string> ids, folders;
  for (const auto& h : hits) {
    ids.push_back(h["envelope"]["id"].get<std::string>());
    folders.push_back(h["folderName"].get<std::string>());
  }
  // The two keyword hits first (bm25 order), then the attachment hit not yet listed.
  EXPECT_EQ(hits[0]["sources"], json::Value::parse(R"(["keyword","attachment"])"));
  EXPECT_EQ(ids[0], "acc:acc:INBOX:1");
  EXPECT_LT(hits[0]["score"].get<double>(), 0);
  EXPECT_EQ(ids[1], "acc:acc:Gone:4");
  EXPECT_EQ(folders[1], "");  // no folder row
  EXPECT_EQ(hits[1]["sources"], json::Value::parse(R"(["keyword"])"));
  EXPECT_EQ(ids[2], "acc:acc:INBOX:2");
  EXPECT_EQ(folders[2], "INBOX");
  EXPECT_EQ(hits[2]["sources"], json::Value::parse(R"(["attachment"])"));
  // A hit found by its attachment alone has no relevance score and carries 0.0. As keyword scores
  // are negative, scores from different sides must not be compared; the rank gives the order.
  EXPECT_EQ(hits[2]["score"], 0.0);
  EXPECT_EQ(hits[2]["rank"], 3);
  EXPECT_EQ(hits[0].begin().key(), "envelope");

  // Leaving the semantic argument out means false, and then the missing semantic side is no reason
  // for a notice.
  auto plain = run(commands::ai_search_unified(state(), "会议", std::nullopt, std::nullopt));
  EXPECT_EQ(plain.data()["requestedSemantic"], false);
  EXPECT_EQ(plain.data()["notice"], "");
  ASSERT_EQ(plain.data()["hits"].size(), 1u);
  EXPECT_EQ(plain.data()["hits"][0]["folderName"], "INBOX");

  // The query is trimmed before it is judged, so blanks count as empty, and "empty-query" takes
  // precedence over "semantic-off".
  auto empty = run(commands::ai_search_unified(state(), " \t ", true, std::nullopt));
  EXPECT_EQ(empty.data()["query"], "");
  EXPECT_EQ(empty.data()["notice"], "empty-query");
  EXPECT_TRUE(empty.data()["hits"].empty());

  // Two messages have a PDF. The limit of 0 is raised to 1 and keeps the first in attachment
  // search order, INBOX:2.
  auto one = run(commands::ai_search_unified(state(), "has:pdf", false, 0u));
  ASSERT_EQ(one.data()["hits"].size(), 1u);
  EXPECT_EQ(one.data()["hits"][0]["envelope"]["id"], "acc:acc:INBOX:2");
}

TEST_F(SearchCommands, SemanticSideWithTestHooks) {
  add_mailbox();
  TestHooks& hooks = use_test_hooks();
  add_vector("acc:acc:INBOX:1", "embed-1", {1, 1});  // cosine 0.707
  add_vector("acc:acc:Work:3", "embed-1", {2, 0});   // 1
  add_vector("acc:acc:INBOX:2", "embed-1", {1, 0});  // 1, ties by id
  add_vector("acc:acc:Gone:4", "embed-1", {-1, 0});  // below 0: dropped

  auto reply = run(commands::ai_semantic_search(state(), "report", std::nullopt));
  ASSERT_TRUE(reply.ok());
  const auto& hits = reply.data()["hits"];
  EXPECT_EQ(reply.data()["semanticUsed"], true);
  EXPECT_EQ(reply.data()["notice"], "");
  // Keyword: INBOX:1 (rank 1), Gone:4 (rank 2). Semantic: INBOX:2, Work:3, INBOX:1.
  struct Want {
    std::string id;
    double score;
    std::string source;
  };
  // Each list adds 1 / (60 + rank). INBOX:1 is first by keyword and third by meaning, so it gets
  // 1/61 + 1/63, about 0.0323, and beats INBOX:2 with a single 1/61, about 0.0164. Gone:4 and
  // Work:3 both have 1/62 and are ordered by id.
  const std::vector<Want> want = {
      {"acc:acc:INBOX:1", 1.0 / 61 + 1.0 / 63, "both"},
      {"acc:acc:INBOX:2", 1.0 / 61, "semantic"},
      {"acc:acc:Gone:4", 1.0 / 62, "keyword"},
      {"acc:acc:Work:3", 1.0 / 62, "semantic"},
  };
  ASSERT_EQ(hits.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hits[i]["messageId"], want[i].id);
    EXPECT_DOUBLE_EQ(hits[i]["score"].get<double>(), want[i].score);
    // Ranks are given anew after the fusion and start at 1.
    EXPECT_EQ(hits[i]["rank"], i + 1);
    EXPECT_EQ(hits[i]["source"], want[i].source);
  }

  // Unified search does not fuse the ranks. It lists the keyword hits first and appends the
  // semantic ones not seen yet, so Gone:4 comes before INBOX:2 here although the fused order above
  // is the reverse.
  auto unified = run(commands::ai_search_unified(state(), "report", true, std::nullopt));
  EXPECT_EQ(unified.data()["semanticUsed"], true);
  std::vector<std::string> ids;
  for (const auto& h : unified.data()["hits"])
    ids.push_back(h["envelope"]["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"acc:acc:INBOX:1", "acc:acc:Gone:4", "acc:acc:INBOX:2",
                                           "acc:acc:Work:3"}));
  EXPECT_EQ(unified.data()["hits"][0]["sources"], json::Value::parse(R"(["keyword","semantic"])"));
  // This score is the plain cosine, not a reciprocal rank as in the semantic search reply.
  EXPECT_DOUBLE_EQ(unified.data()["hits"][2]["score"].get<double>(), 1.0);

  // Every stored vector takes part, not the first L rows: the best match
  // is found with limit 1 whatever the row order.
  auto best = run(commands::ai_semantic_search(state(), "zzz", 1u));
  ASSERT_EQ(best.data()["hits"].size(), 1u);
  // "zzz" matches no text, so this hit can come from the vectors alone. INBOX:2 was inserted third
  // and wins its tie with Work:3 by id.
  EXPECT_EQ(best.data()["hits"][0]["messageId"], "acc:acc:INBOX:2");

  // The notice table.
  struct NoticeCase {
    std::string name;
    std::optional<std::string> model;
    bool embeds;
    bool poison;
    std::string notice;
  };
  // The order of the rows matters. The fourth poisons the store and nothing undoes that, so the
  // fifth starts with a poisoned store without asking for it. Move a row that needs a working
  // store below the fourth and it would fail.
  const std::vector<NoticeCase> notices = {
      {"no model", std::nullopt, true, false, "semantic-off"},
      {"stale model", "embed-2", true, false, "index-rebuild-needed"},
      {"embedding fails", "embed-1", false, false, "semantic-query-failed"},
      {"lock poisoned while embedding", "embed-1", true, true, "storage-unavailable"},
      {"poisoned store", "embed-1", true, false, "semantic-off"},
  };
  for (const auto& c : notices) {
    SCOPED_TRACE(c.name);
    hooks.model = c.model;
    if (!c.embeds) hooks.query_vector.reset();
    // The poison lands after the keyword side has read the store and before the vectors are read,
    // which is why this row still has its keyword hits.
    if (c.poison) hooks.during_embed = [this] { state().store.poison(); };
    auto r = run(commands::ai_semantic_search(state(), "report", std::nullopt));
    EXPECT_EQ(r.data()["notice"], c.notice);
    EXPECT_EQ(r.data()["semanticUsed"], false);
    // The hits are skipped only where the store was already poisoned before the call. In the other
    // rows the keyword side must survive whatever stopped the semantic one.
    if (!state().store.poisoned() || c.poison) {
      ASSERT_EQ(r.data()["hits"].size(), 2u);
      EXPECT_EQ(r.data()["hits"][0]["source"], "keyword");
    }
    // Restores the vector and the callback for the next row; the model is set at the top of the
    // loop.
    hooks.query_vector = std::vector<float>{1, 0};
    hooks.during_embed = nullptr;
  }
}

TEST_F(SearchCommands, IndexNotReadyWhenNoVectorOfTheModelReads) {
  add_mailbox();
  TestHooks& hooks = use_test_hooks();
  EXPECT_EQ(run(commands::ai_semantic_search(state(), "report", std::nullopt)).data()["notice"],
            "index-not-ready");  // empty
  // A row whose blob does not fit its dimension is skipped by the store.
  exec(
      "INSERT INTO ai_vectors (message_pk, model, dim, vec) VALUES "
      "('acc:acc:INBOX:1','embed-1',3,x'00')");
  // Dimension 3 needs 12 bytes and the blob has 1. The table has a row for the model but no usable
  // vector, which is reported just like an empty table.
  EXPECT_EQ(run(commands::ai_semantic_search(state(), "report", std::nullopt)).data()["notice"],
            "index-not-ready");
  // The query {0, 1} is at a right angle to the stored {1, 0}. The index can be read, so the
  // semantic side counts as used even though it adds no hit.
  hooks.query_vector = std::vector<float>{0, 1};
  add_vector("acc:acc:INBOX:2", "embed-1", {1, 0});  // cosine 0: no semantic hit
  auto r = run(commands::ai_semantic_search(state(), "report", std::nullopt));
  EXPECT_EQ(r.data()["semanticUsed"], true);
  ASSERT_EQ(r.data()["hits"].size(), 2u);
  // The keyword hits are scored by rank also when the other list is empty: the second gets 1 / (60
  // + 2).
  EXPECT_DOUBLE_EQ(r.data()["hits"][1]["score"].get<double>(), 1.0 / 62);
}

TEST_F(SearchCommands, IndexStateTable) {
  add_mailbox();
  TestHooks& hooks = use_test_hooks();
  // Asks again on each call, so every check sees the current rows and model.
  auto status = [&] { return commands::ai_semantic_status(state()).data(); };

  // Without a model no vector counts as indexed, and the stored model is listed under otherModels.
  // The total of 4 includes the message with no folder row.
  hooks.model.reset();
  add_vector("acc:acc:INBOX:1", "Embed-1", {1});
  EXPECT_EQ(status(), json::Value::parse(R"({"model":null,"state":"noEndpoint","indexed":0,
      "total":4,"otherModels":["Embed-1"]})"));
  hooks.model = "embed-1";
  EXPECT_EQ(status()["state"], "staleModel");  // names compare exactly
  exec("DELETE FROM ai_vectors");
  EXPECT_EQ(status()["state"], "empty");
  // Three of the four messages have a vector, which gives "partial"; the fourth, added below,
  // turns the state to "ready".
  add_vector("acc:acc:INBOX:1", "embed-1", {1});
  add_vector("acc:acc:INBOX:2", "embed-1", {1});
  add_vector("acc:acc:Work:3", "embed-1", {1});
  EXPECT_EQ(status(), json::Value::parse(R"({"model":"embed-1","state":"partial","indexed":3,
      "total":4,"otherModels":[]})"));
  add_vector("acc:acc:Gone:4", "embed-1", {1});
  EXPECT_EQ(status()["state"], "ready");
  // The model name comes from the hooks and survives, while everything read from the store falls
  // back to zero or empty.
  state().store.poison();
  EXPECT_EQ(status(), json::Value::parse(R"({"model":"embed-1","state":"noEndpoint","indexed":0,
      "total":0,"otherModels":[]})"));
}

TEST_F(SearchCommands, RebuildCommands) {
  use_test_hooks();
  // Refused even though the hooks name a model, so the refusal does not depend on the AI set-up.
  auto refused = commands::ai_rebuild_index(state());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            AppError("AI_NOT_AVAILABLE", "语义索引重建已随 AI 内核统一（方案 C）关闭"));
  const auto initial = json::Value::parse(
      R"({"jobId":0,"done":0,"total":0,"running":false,"cancelled":false,"lastError":""})");
  EXPECT_EQ(commands::ai_rebuild_progress().data(), initial);
  // Cancelling with no job running is no error and leaves the progress as it was.
  EXPECT_EQ(commands::ai_rebuild_cancel().data(), initial);
  // The key order of the JSON is part of what is checked: sorted by name, "cancelled" would come
  // first.
  EXPECT_EQ(initial.begin().key(), "jobId");
}

TEST(AiHooksBase, CosineRanking) {
  ai::AiHooks hooks;
  // Listed out of order so that the ranking has work to do. Against {1, 0}, "a" and "d" tie at 1,
  // "b" has cosine 0, "e" has another dimension, "z" has no length to divide by, and "n" is not a
  // number.
  std::vector<ai::VectorCandidate> candidates = {{"d", {1, 0}},  {"a", {1, 0}},    {"b", {0, 1}},
                                                 {"c", {1, 1}},  {"e", {1, 0, 0}}, {"z", {0, 0}},
                                                 {"n", {NAN, 1}}};
  auto hits = hooks.rank_semantic_hits({1, 0}, candidates, 0);
  ASSERT_EQ(hits.size(), 1u);  // max(limit, 1)
  EXPECT_EQ(hits[0].message_id, "a");
  hits = hooks.rank_semantic_hits({1, 0}, candidates, 10);
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.message_id);
  // Only cosines above 0 are kept, so "b" drops out along with the three vectors that cannot be
  // compared. The tie is settled by id, which puts "a" before "d" despite the input order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "c"}));
  // The dot product is 1 and the lengths are 1 and the square root of 2.
  EXPECT_DOUBLE_EQ(hits[2].score, 1 / std::sqrt(2.0));
  EXPECT_EQ(hits[2].rank, 3u);
  EXPECT_TRUE(hooks.rank_semantic_hits({}, candidates, 10).empty());
}

TEST(AiHooksBase, ReciprocalRankFusion) {
  ai::AiHooks hooks;
  // The middle value is the score, which the fusion ignores; the last is the rank. "x" occurs
  // twice here and only its first entry counts, so this list gives it 1/62 and not 1/62 + 1/65.
  std::vector<ai::RankedHit> a = {{"x", 0, 2}, {"y", 0, 0}, {"x", 0, 5}};
  std::vector<ai::RankedHit> b = {{"w", 0, 1}, {"x", 0, 1}};
  auto fused = hooks.semantic_search_default(a, b, 60);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].message_id, "x");
  // Rank 2 in the first list and rank 1 in the second, with 60 as the constant: about 0.0325.
  EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[1].message_id, "w");  // equal scores by id
  EXPECT_EQ(fused[2].message_id, "y");  // rank 0 counts as 1
  EXPECT_DOUBLE_EQ(fused[2].score, 1.0 / 61);
  // A constant below 1 is raised to 1, so rank 1 gives 1 / (1 + 1). Used as it stands, -3 would
  // give a negative score.
  EXPECT_DOUBLE_EQ(hooks.semantic_search_default({{"q", 0, 1}}, {}, -3)[0].score, 0.5);

  std::vector<ai::RankedHit> many;
  // The ids are padded to three digits, so the order by id agrees with the order by rank.
  for (int i = 0; i < 150; ++i) many.push_back({fmt::format("m{:03}", i), 0, std::uint32_t(i + 1)});
  auto capped = hooks.semantic_search_default(many, {}, 60);
  // The fused list is cut to 100 entries, and the ones dropped are the lowest scored.
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.back().message_id, "m099");
  EXPECT_EQ(capped.back().rank, 100u);
}

TEST(AiHooksBase, QueryEmbeddingIsNotAvailable) {
  platform::AsyncRuntime runtime{platform::AsyncRuntime::Options{.workers = 2}};
  ai::AiHooks hooks;
  std::promise<ai::QueryVector> done;
  // The hooks and the promise are passed as parameters because a coroutine copies its parameters,
  // here references, into its own frame. Captures would live in the lambda object, which is gone
  // once this statement ends, while the task may still be running.
  runtime.spawn([](ai::AiHooks& h, std::promise<ai::QueryVector>& p) -> platform::Task<void> {
    p.set_value(co_await h.semantic_search_hook("q"));
  }(hooks, done));
  auto future = done.get_future();
  // The limited wait turns a task that never finishes into a failed check instead of leaving the
  // test blocked in get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = future.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "AI_NOT_AVAILABLE");
}

}  // namespace
}  // namespace kiv::app
