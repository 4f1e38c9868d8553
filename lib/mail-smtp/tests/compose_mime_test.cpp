/*
 * Builds mail messages with build_compose_mime and checks the raw text as well as what a separate
 * parser makes of it. A test fills a ComposeRequest through request(), changes the fields it cares
 * about, and then either searches the bytes for exact header text or passes them to python_view,
 * which returns JSON with headers, body parts and defects. Refusals are compared with the single
 * error kInvalid. The last test also feeds a composed message to assemble_outgoing_message, which
 * derives the envelope's recipients from it.
 */
#include "mail-smtp/compose_mime.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "mail-smtp/address.h"
#include "mail-smtp/tests/python_email.h"

namespace kiv::smtp {
namespace {

// Refusals share this one error whichever field was wrong, so a failing case is told apart by its
// trace text, not by the error.
const MailError kInvalid = MailError::invalid_argument("Invalid email address or header");

// Gives a request that composes as it stands, with cc, bcc, html and attachments left at their
// defaults. A refusal can then be put down to what the test changed.
ComposeRequest request(std::string_view to = "bob@example.test") {
  ComposeRequest r;
  r.display_name = "Alice";
  r.email = "alice@example.test";
  r.to = to;
  r.subject = "Hello";
  r.body = "Hi Bob";
  return r;
}

using testing::python_view;

TEST(ComposeMime, PlainMessageHeadersInOrder) {
  auto r = request("Bob <bob@example.test>");
  r.cc = "  ";
  r.bcc = "x@example.test\xEF\xBC\x8C y@example.test";
  auto msg = build_compose_mime(r);
  ASSERT_TRUE(msg);
  std::vector<std::string> names;
  // Walks the header block line by line: end is the start of the CRLF and pos moves two bytes past
  // it. The empty line between headers and body ends the walk, so text in the body cannot be taken
  // for a header name.
  for (std::size_t pos = 0; pos < msg->size();) {
    const std::size_t end = msg->find("\r\n", pos);
    const std::string line = msg->substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
  }
  // Only these five are compared for order; a header outside the list, such as the date checked
  // below, may stand anywhere. A repeated header would be pushed twice and fail the comparison.
  const std::vector<std::string> placed = {"From", "Subject", "Message-Id", "To", "Bcc"};
  std::vector<std::string> ours;
  for (const std::string& n : names) {
    for (const std::string& p : placed) {
      if (text::equals_ignore_ascii_case(n, p)) ours.push_back(p);
    }
  }
  EXPECT_EQ(ours, placed) << *msg;
  const json::Value v = python_view(*msg);
  EXPECT_EQ(v["bcc"], json::Value::parse(R"([["","x@example.test"],["","y@example.test"]])"));
  EXPECT_TRUE(v["cc"].is_null());
  EXPECT_EQ(v["body"]["type"], "text/plain");
  EXPECT_EQ(v["body"]["charset"], "utf-8");
  EXPECT_EQ(text::trim(v["body"]["text"].get<std::string>()), "Hi Bob");
  EXPECT_EQ(v["mime_version"], "1.0");
  EXPECT_FALSE(v["date"].is_null());
  EXPECT_EQ(v["defects"], json::Value::array());
}

TEST(ComposeMime, IndependentParserReadsEncodedWordsAlternativesAndAttachments) {
  std::vector<ComposeAttachment> files;
  std::string binary;
  // The multiplier is 239 modulo 256, an odd number, so each run of 256 steps yields every byte
  // value once: i = 1 gives 0xEF and i = 2 gives 0xDE. That includes NUL, CR and LF, which could
  // not survive unless the content is encoded.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  files.push_back({"report.pdf", "application/pdf", binary});
  files.push_back(
      {"\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A\xE2\x80\x94"
       "\xE8\xB4\xA2\xE5\x8A\xA1\xE9\x83\xA8\xE9\x97\xA8\xE6\x9C\x80\xE7\xBB\x88"
       "\xE7\x89\x88\xE6\x9C\xAC\xE5\x90\x88\xE5\xB9\xB6\xE6\x95\xB4\xE7\x90\x86.xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "PK\x03\x04 tiny"});
  files.push_back({"notes.txt", "text/plain; charset=utf-8", "\xE4\xBD\xA0\xE5\xA5\xBD\n"});
  ComposeRequest r =
      request("\"Wang, Li\" <li@example.test>; \xE5\xBC\xA0\xE4\xB8\x89 <zs@example.test>");
  r.display_name = "\xE7\x88\xB1\xE4\xB8\xBD\xE4\xB8\x9D (Alice)";
  r.subject = "\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A Q3 \xE2\x80\x94 review";
  r.html = true;
  r.body =
      "<p>Hello &amp; <b>welcome</b></p><img src=\"https://tracker.example/p.gif\">"
      "<img src=\"cid:logo\">";
  r.attachments = &files;
  auto msg = build_compose_mime(r);
  ASSERT_TRUE(msg) << msg.error().detail;
  for (char c : *msg) ASSERT_LT(static_cast<unsigned char>(c), 0x80);  // needs no 8BITMIME

  const json::Value v = python_view(*msg);
  EXPECT_EQ(v["subject"], r.subject);
  EXPECT_EQ(v["from"][0][0], "\xE7\x88\xB1\xE4\xB8\xBD\xE4\xB8\x9D (Alice)");
  EXPECT_EQ(v["from"][0][1], "alice@example.test");
  EXPECT_EQ(v["to"], json::Value::parse("[[\"Wang, Li\",\"li@example.test\"],"
                                        "[\"\xE5\xBC\xA0\xE4\xB8\x89\",\"zs@example.test\"]]"));
  EXPECT_EQ(v["defects"], json::Value::array());
  const json::Value& body = v["body"];
  ASSERT_EQ(body["type"], "multipart/mixed");
  // One part for the text alternatives plus one for each of the three files, which is why file i
  // is looked up at index i + 1 further down.
  ASSERT_EQ(body["parts"].size(), 4u);
  const json::Value& alt = body["parts"][0];
  ASSERT_EQ(alt["type"], "multipart/alternative");
  EXPECT_EQ(alt["parts"][0]["type"], "text/plain");
  EXPECT_EQ(alt["parts"][1]["type"], "text/html");
  // The request gave only HTML, so this text was derived from it, with the tags dropped and the
  // ampersand entity decoded.
  const std::string plain = alt["parts"][0]["text"].get<std::string>();
  EXPECT_NE(plain.find("Hello & welcome"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('<'), std::string::npos);
  const std::string html = alt["parts"][1]["text"].get<std::string>();
  // The remote image loses its src and gains a marker, while the cid: one is kept. The leading
  // space in the last search makes it match an attribute named exactly src, not a longer name that
  // ends in src.
  EXPECT_NE(html.find("data-remote-blocked=\"1\""), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"cid:logo\""), std::string::npos) << html;
  EXPECT_EQ(html.find(" src=\"https://tracker"), std::string::npos) << html;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename);
    const json::Value& part = body["parts"][i + 1];
    EXPECT_EQ(part["filename"], files[i].filename);
    EXPECT_EQ(part["sha256"], digest::sha256_hex(files[i].content));
  }
  // Plain short ASCII names are quoted; the Chinese one uses RFC 2231.
  EXPECT_NE(msg->find("filename=\"report.pdf\""), std::string::npos) << *msg;
  EXPECT_NE(msg->find("filename*0*=utf-8''"), std::string::npos) << *msg;
  EXPECT_EQ(msg->find("Content-Id"), std::string::npos);
  EXPECT_EQ(msg->find("inline"), std::string::npos);
}

TEST(ComposeMime, MessageIdIsFreshEachTime) {
  const std::regex form("<[A-Za-z0-9]{36}@localhost>");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto msg = build_compose_mime(request());
    ASSERT_TRUE(msg);
    const std::size_t at = msg->find("Message-Id: ");
    ASSERT_NE(at, std::string::npos) << *msg;
    // The label with its colon and space is 12 characters long, so the id begins 12 past the match
    // and runs up to the line's CRLF.
    const std::string id = msg->substr(at + 12, msg->find("\r\n", at) - at - 12);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ComposeMime, LimitsAndRefusals) {
  {
    auto r = request();
    const std::string subject(kMaxSubjectBytes, 's');
    r.subject = subject;
    EXPECT_TRUE(build_compose_mime(r));
    const std::string longer(kMaxSubjectBytes + 1, 's');
    r.subject = longer;
    EXPECT_EQ(build_compose_mime(r).error(), kInvalid);
  }
  {
    auto r = request();
    const std::string body(kMaxBodyBytes, 'b');
    r.body = body;
    EXPECT_TRUE(build_compose_mime(r));
    const std::string longer(kMaxBodyBytes + 1, 'b');
    r.body = longer;
    EXPECT_EQ(build_compose_mime(r).error(), kInvalid);
  }
  // Declared outside the table because the last lambda captures it by reference and stores its
  // address in the request, which is read after the lambda returns.
  const std::vector<ComposeAttachment> bad_type = {{"a.bin", "application", "x"}};
  struct Case {
    const char* name;
    std::function<void(ComposeRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"subject with CR LF", [](ComposeRequest& r) { r.subject = "Hi\r\nBcc: e@x.test"; }},
      {"display name with LF", [](ComposeRequest& r) { r.display_name = "A\nB"; }},
      {"sender not an address", [](ComposeRequest& r) { r.email = "alice"; }},
      {"recipient with a line break", [](ComposeRequest& r) { r.cc = "c@x.test\nBcc: e@x.test"; }},
      {"unparsable recipient", [](ComposeRequest& r) { r.to = "nobody"; }},
      {"no recipient at all", [](ComposeRequest& r) { r.to = "  "; }},
      {"attachment type without subtype", [&](ComposeRequest& r) { r.attachments = &bad_type; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    auto msg = build_compose_mime(r);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error(), kInvalid);
  }
}

// The s suffix on two of the strings matters: as plain literals they would end at the NUL, and the
// first would shrink to a type with charset=utf-8 that the accepted list below takes.
TEST(ComposeMime, AttachmentTypesCarryNothingButTheType) {
  using namespace std::string_literals;
  // Stored drafts hand these in as they were saved: a line break or NUL in
  // any place would add header lines to the attachment's part.
  const std::vector<std::string> refused = {
      "text/plain; name=\"a\"\r\nX-Injected: yes",
      "text/plain\r\nX-Injected: yes",
      "text/plain;\r\n charset=utf-8",
      "text/plain; charset=utf-8\n",
      "\ntext/plain",
      "text/plain; charset=\"utf-8\r\nX-Injected: yes\"",
      "text/plain; charset=utf-8\0\r\nX-Injected: yes"s,
      "text/plain\0"s,
      "text/plain; charset",
      "text/plain; =utf-8",
      "text/plain; charset=",
      "text/plain; charset=utf 8",
      "text/plain; charset=\"utf-8",
      "text/plain; charset=\"caf\xC3\xA9\"",
      "text/plain; a=b=c",
      "text/plain charset=utf-8",
      "text/plain; a=b; ; c=d",
      "text/pl ain",
      "text/",
      "/plain",
  };
  for (const std::string& mime : refused) {
    SCOPED_TRACE(mime);
    const std::vector<ComposeAttachment> files = {{"a.txt", mime, "x"}};
    auto r = request();
    r.attachments = &files;
    auto msg = build_compose_mime(r);
    ASSERT_FALSE(msg) << *msg;
    EXPECT_EQ(msg.error(), kInvalid);
  }
  struct Accepted {
    std::string mime;
    std::string type;
    std::string header;  // what the part's Content-Type line carries
  };
  // Accepted types are written out in a tidied form: blanks around the type, the semicolons and
  // the equals sign go, and so does a trailing semicolon, while a quoted value keeps its blanks,
  // semicolons and escapes.
  const std::vector<Accepted> accepted = {
      {"text/plain; charset=utf-8", "text/plain", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"application/octet-stream; name=\"a b;c.bin\"", "application/octet-stream",
       "Content-Type: application/octet-stream; name=\"a b;c.bin\"\r\n"},
      {" text/csv ; header = present ;", "text/csv", "Content-Type: text/csv; header=present\r\n"},
      {"text/plain; x-note=\"say \\\"hi\\\"\"", "text/plain",
       "Content-Type: text/plain; x-note=\"say \\\"hi\\\"\"\r\n"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.mime);
    const std::vector<ComposeAttachment> files = {{"a.bin", a.mime, "bytes"}};
    auto r = request();
    r.attachments = &files;
    auto msg = build_compose_mime(r);
    ASSERT_TRUE(msg) << msg.error().detail;
    EXPECT_NE(msg->find(a.header), std::string::npos) << *msg;
    const json::Value v = python_view(*msg);
    EXPECT_EQ(v["defects"], json::Value::array());
    // Index 0 is the message text and index 1 the file. The filename comes from the attachment's
    // own field, so the name parameter in the second case does not replace it.
    EXPECT_EQ(v["body"]["parts"][1]["type"], a.type);
    EXPECT_EQ(v["body"]["parts"][1]["filename"], "a.bin");
  }
}

TEST(ComposeMime, BlankToWithCcGivesOnlyCc) {
  auto r = request("   ");
  r.cc = "carol@example.test";
  auto msg = build_compose_mime(r);
  ASSERT_TRUE(msg);
  const json::Value v = python_view(*msg);
  // A blank to is no error as long as another field names a recipient; the header is then left out
  // instead of written empty.
  EXPECT_TRUE(v["to"].is_null());
  EXPECT_EQ(v["cc"][0][1], "carol@example.test");
  // The envelope reads the same message back.
  auto env = assemble_outgoing_message(*msg);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->recipients, std::vector<std::string>{"carol@example.test"});
}

}  // namespace
}  // namespace kiv::smtp
