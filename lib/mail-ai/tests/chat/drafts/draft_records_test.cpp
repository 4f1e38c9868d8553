// The pending-draft records as text: the writer's exact bytes (checked
// against Python's own compact writer), what the readers accept and what
// they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail-ai/chat/drafts/draft_records.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::ai {
namespace {

// The reader tables below edit this record's text by searching for pieces such as 1766048400 and
// "acc-1", so a changed value here must be changed there as well. The subject and body carry
// quotes, a tab, a control character, newlines, a backslash, a slash and Chinese text for the
// escaping checks.
DraftView sample_view() {
  return {.id = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11",
          .inReplyTo = "center:box:m-7",
          .to = "alice@example.test",
          .subject = "Re: \"Q3\"\t\x01 报告",
          .body = "Thanks.\n\nAlice:\nsee C:\\dir/file",
          .quoted = "Alice:\nsee C:\\dir/file",
          .accountId = "acc-1",
          .createdAt = 1766048400};
}

// Every character class the writer treats apart.
DraftView awkward_view() {
  DraftView v = sample_view();
  // The zero byte is added as a one-character string because a C string literal would end at it,
  // and both it and the text behind it would be lost.
  v.body = std::string("\b\f\n\r\t\x1f\x7f") + "\u2028 \u00e9 / \\ \" \U0001F600" +
           std::string(1, '\0') + "end";
  // The largest 64-bit unsigned value, which a writer or reader going through a signed integer or
  // a double would change.
  v.createdAt = 18446744073709551615u;
  return v;
}

TEST(DraftRecordText, WriterBytes) {
  EXPECT_EQ(serialize_draft_view(sample_view()),
            R"({"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","inReplyTo":"center:box:m-7",)"
            R"("to":"alice@example.test","subject":"Re: \"Q3\"\t\u0001 报告",)"
            R"("body":"Thanks.\n\nAlice:\nsee C:\\dir/file","quoted":"Alice:\nsee C:\\dir/file",)"
            R"("accountId":"acc-1","createdAt":1766048400})");
  const std::string view = serialize_draft_view(sample_view());
  // A draft without a lock still gets the locked_to key, with null as its value.
  EXPECT_EQ(serialize_pending_draft({sample_view(), std::nullopt}),
            R"({"view":)" + view + R"(,"locked_to":null})");
  const PendingDraft locked{sample_view(), "alice@example.test"};
  EXPECT_EQ(serialize_pending_draft(locked),
            R"({"view":)" + view + R"(,"locked_to":"alice@example.test"})");
  // The outer records hold the inner ones as nested objects, not as quoted text, so the inner
  // bytes appear unchanged at each level.
  EXPECT_EQ(serialize_owned_draft({"local:\"x\"", locked}),
            R"({"principal":"local:\"x\"","draft":)" + serialize_pending_draft(locked) + "}");
  // Empty fields are written out and not left off; the reader depends on this, since it refuses a
  // view that lacks a key.
  EXPECT_EQ(serialize_draft_view(DraftView{}),
            R"({"id":"","inReplyTo":"","to":"","subject":"","body":"","quoted":"",)"
            R"("accountId":"","createdAt":0})");
}

// Python reads each written line with its key pairs in order and writes it
// back with its compact writer; the bytes must come out unchanged.
constexpr std::string_view kPythonCheck = R"PY(
import json, sys
VIEW = ["id", "inReplyTo", "to", "subject", "body", "quoted", "accountId", "createdAt"]
def keys_of(kind, v):
    if kind == "view":
        return list(v.keys()) == VIEW
    if kind == "pending":
        return list(v.keys()) == ["view", "locked_to"] and keys_of("view", v["view"])
    return list(v.keys()) == ["principal", "draft"] and keys_of("pending", v["draft"])
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if not line:
        continue
    kind, text = line.split(" ", 1)
    v = json.loads(text)
    again = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    print("ok" if again == text and keys_of(kind, v) else "bad " + text)
)PY";

// Each record goes on one line behind its kind. That works because newlines inside the fields are
// escaped, so the script can split the file at line ends.
TEST(DraftRecordText, WrittenBytesEqualPythonsCompactWriter) {
  auto dir = kiv::testing::TempDir::create("kiv-draft");
  ASSERT_TRUE(dir) << dir.error();
  std::string lines;
  std::size_t count = 0;
  for (const DraftView& v : {DraftView{}, sample_view(), awkward_view()}) {
    lines += "view " + serialize_draft_view(v) + "\n";
    // The second lock holds a tab, so the lock's own text needs escaping too.
    for (const auto& lock : {std::optional<std::string>(), std::optional<std::string>("a\tb")}) {
      lines += "pending " + serialize_pending_draft({v, lock}) + "\n";
      lines += "owned " + serialize_owned_draft({"alice@example.test", {v, lock}}) + "\n";
      count += 2;
    }
    // Each view gives one view line and two lines for each of the two locks, so the three views
    // make 15 lines.
    ++count;
  }
  ASSERT_TRUE(kiv::testing::write_file(*dir / "drafts.txt", lines));
  ASSERT_TRUE(kiv::testing::write_file(*dir / "check.py", kPythonCheck));
  // The UTF-8 settings matter when a check fails: the script then prints the record, which may
  // hold non-ASCII text.
  auto run = kiv::testing::run_checked(
      {"/usr/bin/python3", (*dir / "check.py").string(), (*dir / "drafts.txt").string()},
      {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"});
  ASSERT_TRUE(run) << run.error();
  std::string expected;
  // The script prints one line for each record it reads, so comparing the full output also catches
  // a record that was skipped, not just one that came back different.
  for (std::size_t i = 0; i < count; ++i) expected += "ok\n";
  EXPECT_EQ(*run, expected);
}

// Checks both directions: the value read equals the one written, and writing it again gives the
// same text. The awkward view takes the zero byte and the largest createdAt through the reader as
// well.
TEST(DraftRecordText, ReadingWhatWasWrittenGivesTheSameBytes) {
  for (const DraftView& v : {DraftView{}, sample_view(), awkward_view()}) {
    const OwnedDraft owned{"p", {v, "to@x.test"}};
    const std::string text = serialize_owned_draft(owned);
    auto read = deserialize_owned_draft(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, owned);
    EXPECT_EQ(serialize_owned_draft(*read), text);
    auto view = deserialize_draft_view(serialize_draft_view(v));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(*view, v);
  }
}

// The sample view's text with the first match of one piece replaced, or unchanged when called
// without arguments. Later matches stay, so the piece must first occur at the place a case means
// to change.
std::string view_text(std::string_view replace_from = {}, std::string_view replace_to = {}) {
  std::string text = serialize_draft_view(sample_view());
  if (!replace_from.empty()) {
    const auto at = text.find(replace_from);
    // A piece that is not found fails the test; otherwise the case would run on the unchanged text
    // and prove nothing.
    EXPECT_NE(at, std::string::npos) << replace_from;
    if (at != std::string::npos) text.replace(at, replace_from.size(), replace_to);
  }
  return text;
}

TEST(DraftRecordText, ViewReaderTable) {
  const std::string good = view_text();
  // The array form has no keys: the eight values stand in the order the writer uses for its
  // fields.
  const std::string array =
      R"(["6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","m","t@x.test","S","B","","acc-1",5])";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // A known key may appear once only, while an unknown key is skipped whole, even with a repeated
  // key inside its value. createdAt must be plain digits from 0 to 18446744073709551615, so 5.0
  // and 1e3 are refused although their values are whole numbers. White space may surround the
  // value, but nothing else may.
  std::vector<Case> cases = {
      {"as written", good, true},
      {"white space around", " \n\t" + good + "\r\n ", true},
      {"keys in another order",
       R"({"createdAt":5,"accountId":"a","quoted":"","body":"b","subject":"s","to":"t",)"
       R"("inReplyTo":"m","id":"i"})",
       true},
      {"unknown key skipped", view_text(R"("id":)", R"("extra":{"a":1,"a":[2]},"id":)"), true},
      {"array form", array, true},
      {"array form short", R"(["i","m","t","S","B","","a"])", false},
      {"array form long", R"(["i","m","t","S","B","","a",5,6])", false},
      {"text after the value", good + " {}", false},
      {"two values", good + good, false},
      {"id twice", view_text(R"("id":)", R"("id":"x","id":)"), false},
      {"createdAt negative", view_text("1766048400", "-1"), false},
      {"createdAt fraction", view_text("1766048400", "1.5"), false},
      {"createdAt integral fraction", view_text("1766048400", "5.0"), false},
      {"createdAt exponent", view_text("1766048400", "1e3"), false},
      {"createdAt quoted", view_text("1766048400", "\"5\""), false},
      {"createdAt too large", view_text("1766048400", "18446744073709551616"), false},
      {"createdAt largest", view_text("1766048400", "18446744073709551615"), true},
      {"createdAt null", view_text("1766048400", "null"), false},
      {"text field a number", view_text(R"("acc-1")", "7"), false},
      {"text field null", view_text(R"("acc-1")", "null"), false},
      {"not a record", R"("draft")", false},
      {"empty", "", false},
  };
  // A missing text field is not read as empty: DraftView{} is accepted with "" in all of these,
  // yet leaving out any one of them is refused.
  for (const char* key : {"id", "inReplyTo", "to", "subject", "body", "quoted", "accountId"}) {
    // The key renamed: the record lacks it (and the new name is skipped).
    cases.push_back({std::string("without ") + key,
                     view_text(std::string("\"") + key + "\":", "\"other\":"), false});
  }
  // createdAt has no default either, although 0 is a valid value for it.
  cases.push_back({"without createdAt", view_text(R"("createdAt":)", R"("other":)"), false});
  for (const Case& c : cases) {
    auto read = deserialize_draft_view(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name << ": " << c.text;
  }
  // Acceptance alone would not show that the values landed in the right fields, so the seventh and
  // eighth are checked here.
  auto read = deserialize_draft_view(array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->accountId, "acc-1");
  EXPECT_EQ(read->createdAt, 5u);
}

TEST(DraftRecordText, PendingAndOwnedReaderTable) {
  const std::string view = serialize_draft_view(sample_view());
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
    // The lock the reader should give. Only the pending loop compares it; the owned cases just
    // fill the place.
    std::optional<std::string> lock;
  };
  // In an object the lock may be left out and then reads the same as null, but the array form
  // needs exactly two values. The duplicate id case drops the view's opening brace with substr(1)
  // and puts a new start with its own id in front, which shows that the rule against repeated keys
  // holds inside nested records too.
  const std::vector<Case> pending = {
      {"lock null", R"({"view":)" + view + R"(,"locked_to":null})", true, std::nullopt},
      {"lock absent", R"({"view":)" + view + "}", true, std::nullopt},
      {"lock given", R"({"locked_to":"x@y.test","view":)" + view + "}", true, "x@y.test"},
      {"unknown key", R"({"view":)" + view + R"(,"other":[1,{"z":0,"z":1}]})", true, std::nullopt},
      {"without view", R"({"locked_to":"x@y.test"})", false, std::nullopt},
      {"view null", R"({"view":null})", false, std::nullopt},
      {"view twice", R"({"view":)" + view + R"(,"view":)" + view + "}", false, std::nullopt},
      {"id twice inside the view", R"({"view":{"id":"a",)" + view.substr(1) + "}", false,
       std::nullopt},
      {"lock not text", R"({"view":)" + view + R"(,"locked_to":5})", false, std::nullopt},
      {"array form", "[" + view + R"(,"x@y.test"])", true, "x@y.test"},
      {"array form with null", "[" + view + ",null]", true, std::nullopt},
      {"array form short", "[" + view + "]", false, std::nullopt},
      {"array form long", "[" + view + ",null,null]", false, std::nullopt},
  };
  for (const Case& c : pending) {
    auto read = deserialize_pending_draft(c.text);
    ASSERT_EQ(read.has_value(), c.accepted) << c.name << ": " << c.text;
    // A refused record has no value to look into, so its case ends here.
    if (!read) continue;
    EXPECT_EQ(read->view, sample_view()) << c.name;
    EXPECT_EQ(read->locked_to, c.lock) << c.name;
  }
  const std::string draft = R"({"view":)" + view + R"(,"locked_to":null})";
  // Principal and draft are both required, in either order, and neither may repeat. Object and
  // array forms can be mixed by level: the outer record may be an array around an object draft or
  // around another array.
  const std::vector<Case> owned = {
      {"object", R"({"principal":"p","draft":)" + draft + "}", true, std::nullopt},
      {"reversed", R"({"draft":)" + draft + R"(,"principal":"p"})", true, std::nullopt},
      {"array form", R"(["p",)" + draft + "]", true, std::nullopt},
      {"array inside array", R"(["p",[)" + view + ",null]]", true, std::nullopt},
      {"without principal", R"({"draft":)" + draft + "}", false, std::nullopt},
      {"without draft", R"({"principal":"p"})", false, std::nullopt},
      {"principal not text", R"({"principal":1,"draft":)" + draft + "}", false, std::nullopt},
      {"principal twice", R"({"principal":"p","principal":"q","draft":)" + draft + "}", false,
       std::nullopt},
      {"array form short", R"(["p"])", false, std::nullopt},
      {"draft without view", R"({"principal":"p","draft":{}})", false, std::nullopt},
  };
  for (const Case& c : owned) {
    auto read = deserialize_owned_draft(c.text);
    ASSERT_EQ(read.has_value(), c.accepted) << c.name << ": " << c.text;
    if (!read) continue;
    EXPECT_EQ(read->principal, "p") << c.name;
    // Each accepted case must yield the full sample view, which shows that the nested record is
    // read completely whichever form surrounds it.
    EXPECT_EQ(read->draft.view, sample_view()) << c.name;
  }
}

}  // namespace
}  // namespace kiv::ai
