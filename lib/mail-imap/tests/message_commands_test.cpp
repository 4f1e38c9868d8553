/*
 * Checks the message side of the IMAP code without a server: command texts, the reading of FETCH
 * responses, and the planning that decides what to fetch and how to move. Canned server lines go
 * through untagged_of into the parsers, either as a whole list or one response at a time into a
 * fold whose take() gives the result. A FETCH may arrive that nobody asked for or may lack the
 * wanted items, so the tests mix such lines in. MessageFlags is written by position throughout, as
 * seen, flagged, deleted, draft.
 */
#include "mail-imap/message_commands.h"

#include <gtest/gtest.h>

#include "mail-imap/tests/transcript.h"

namespace kiv::imap {
namespace {

using mail::MessageFlags;
using testing::text_of;
using testing::untagged_of;

// Fills only what the move checks below vary, plus a UIDVALIDITY that is not zero. The id and the
// name keep their defaults.
mail::FolderInfo folder(std::string account, std::string path, uint32_t uid_validity = 5) {
  mail::FolderInfo f;
  f.accountId = std::move(account);
  f.path = std::move(path);
  f.uidValidity = uid_validity;
  return f;
}

TEST(MessageCommands, FlagMapping) {
  EXPECT_EQ(message_flags_of({"\\Answered", "$Label1"}), MessageFlags{});
  EXPECT_EQ(message_flags_of({"\\Seen", "\\Draft"}), (MessageFlags{true, false, false, true}));
  // System flags are matched without regard to case. \Recent, like \Answered and keywords, has no
  // field and is dropped.
  EXPECT_EQ(message_flags_of({"\\FLAGGED", "\\deleted", "\\Recent"}),
            (MessageFlags{false, true, true, false}));
}

TEST(MessageCommands, FlagWritesAddAndRemoveNeverReplace) {
  struct Case {
    MessageFlags flags;
    std::vector<std::string> add;
    std::vector<std::string> remove;
  };
  // Draft is never written: the first case has it set, yet \Draft is in neither list. Each of the
  // other three flags lands in exactly one list, so an all-false value removes three flags and
  // adds none.
  const Case cases[] = {
      {{true, false, false, true}, {"\\Seen"}, {"\\Flagged", "\\Deleted"}},
      {{}, {}, {"\\Seen", "\\Flagged", "\\Deleted"}},
      {{true, true, true, true}, {"\\Seen", "\\Flagged", "\\Deleted"}, {}},
  };
  for (const auto& c : cases) {
    auto change = flag_change_for(c.flags);
    EXPECT_EQ(change.add, c.add);
    EXPECT_EQ(change.remove, c.remove);
  }
  // The UID set goes out as given, neither sorted nor merged. The bool picks +FLAGS or -FLAGS; a
  // bare FLAGS would replace the whole set, with the flags other clients had put there.
  EXPECT_EQ(text_of(uid_store_command("a3", "30,10,20", true, {"\\Seen"})),
            "a3 UID STORE 30,10,20 +FLAGS (\\Seen)\r\n");
  EXPECT_EQ(text_of(uid_store_command("a4", "5", false, {"\\Flagged", "\\Deleted"})),
            "a4 UID STORE 5 -FLAGS (\\Flagged \\Deleted)\r\n");
  EXPECT_EQ(text_of(uid_fetch_flags_command("a5", "1,2,3")), "a5 UID FETCH 1,2,3 (UID FLAGS)\r\n");
  EXPECT_EQ(text_of(uid_fetch_uid_command("a6", "5")), "a6 UID FETCH 5 (UID)\r\n");
  EXPECT_EQ(text_of(uid_expunge_command("a7", "5,6")), "a7 UID EXPUNGE 5,6\r\n");
  EXPECT_EQ(text_of(expunge_command("a8")), "a8 EXPUNGE\r\n");
}

TEST(MessageCommands, FlagRefreshKeepsAskedUidsInServerOrder) {
  auto untagged = untagged_of(
      "* 3 FETCH (UID 3 FLAGS (\\Seen \\Answered))\r\n"
      "* 9 FETCH (UID 9 FLAGS (\\Seen))\r\n"
      "* 1 FETCH (UID 1 FLAGS ())\r\n"
      "* 2 FETCH (FLAGS (\\Flagged))\r\n"
      "* 4 EXISTS\r\n"
      "* 1 FETCH (UID 1)\r\n");
  // UID 9 was not asked for and the third FETCH names no UID, so both are left out. UID 1 appears
  // twice because both its responses are kept; the second carries no FLAGS and reads as none set.
  auto flags = uid_flags_of(untagged, {1, 2, 3});
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<UidFlags>{{3, {true, false, false, false}}, {1, {}}, {1, {}}}));
  // Taken response by response, the answer is the same.
  const std::vector<uint32_t> asked{1, 2, 3};
  UidFlagsFold fold(asked);
  for (const auto& r : untagged) ASSERT_TRUE(fold.add(r));
  EXPECT_EQ(fold.take(), *flags);
  EXPECT_TRUE(reports_any_uid(untagged, {9}));
  // 2 and 4 do occur in the input, but only as a sequence number and a message count. Neither may
  // pass for a UID.
  EXPECT_FALSE(reports_any_uid(untagged, {2, 4}));
  EXPECT_FALSE(reports_any_uid({}, {5}));
}

TEST(MessageCommands, UidRangesJoinRuns) {
  // A run of two is already written as a range, 9:10. The last case ends at the largest 32-bit
  // UID, where looking for the next UID by adding one would wrap to 0.
  const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases{
      {{}, ""},
      {{5}, "5"},
      {{1, 2, 3, 7, 9, 10}, "1:3,7,9:10"},
      {{4, 6, 8}, "4,6,8"},
      {{4294967294u, 4294967295u}, "4294967294:4294967295"},
  };
  for (const auto& [uids, text] : cases) EXPECT_EQ(format_uid_ranges(uids), text);
}

TEST(MessageCommands, FetchWindowKeepsBodiesByteExact) {
  EXPECT_EQ(text_of(fetch_window_command("a2", 42, 42)),
            "a2 UID FETCH 42:42 (BODY.PEEK[] FLAGS)\r\n");
  EXPECT_EQ(text_of(fetch_window_command("a2", 9, 3)), "a2 UID FETCH 9:3 (BODY.PEEK[] FLAGS)\r\n");

  // Bodies hold bare LFs, a NUL, 8-bit bytes and a ")" at the end.
  std::string body1 = "Subject: a\r\n\r\nline\nbare LF\r\n";
  // The explicit length of 12 is needed because of the NUL: built from the bare literal, the
  // string would stop after four bytes.
  std::string body2 = std::string("X: \xff\x00 y\r\n\r\n)", 12);
  // The braces hold the byte count of what follows, so it is taken from size(). The parser has to
  // go by that count, since the bodies themselves contain line breaks and a closing parenthesis.
  std::string wire =
      "* 1 FETCH (UID 7 FLAGS (\\Seen \\Draft) BODY[] {" + std::to_string(body1.size()) + "}\r\n" +
      body1 + ")\r\n" + "* 2 FETCH (FLAGS (\\Flagged))\r\n" +  // a flag update during the command
      "* 2 FETCH (UID 8 RFC822 {" + std::to_string(body2.size()) + "}\r\n" + body2 +
      " FLAGS (\\Answered $Work))\r\n" + "* 3 FETCH (UID 99 BODY[] NIL FLAGS ())\r\n" +
      "* 4 FETCH (UID 500 FLAGS () BODY[] {1}\r\nx)\r\n";
  auto messages = fetched_messages_of(untagged_of(wire));
  ASSERT_TRUE(messages);
  // Three of the five FETCH responses are messages. The one without a UID and the one whose body
  // is NIL are passed over without an error.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0], (FetchedMessage{body1, {true, false, false, true}, 7}));
  EXPECT_EQ((*messages)[1], (FetchedMessage{body2, {}, 8}));
  EXPECT_EQ((*messages)[2].uid, 500u);  // outside the window, still kept
  auto none = fetched_messages_of({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MessageCommands, AUidSentAgainIsKeptOnceAsItsFirstCopy) {
  // UID 4 comes three times with differing flags and bodies. The first copy wins with its own
  // flags and keeps its place ahead of UID 5.
  std::string wire =
      "* 1 FETCH (UID 4 FLAGS (\\Seen) BODY[] {5}\r\nfirst)\r\n"
      "* 2 FETCH (UID 5 FLAGS () BODY[] {5}\r\nother)\r\n"
      "* 1 FETCH (UID 4 FLAGS () BODY[] {6}\r\nsecond)\r\n"
      "* 1 FETCH (UID 4 FLAGS () BODY[] {5}\r\nthird)\r\n";
  auto messages = fetched_messages_of(untagged_of(wire));
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, (std::vector<FetchedMessage>{{"first", {true, false, false, false}, 4},
                                                    {"other", {}, 5}}));
}

TEST(MessageCommands, SizesAreReadOncePerUidInUidOrder) {
  EXPECT_EQ(text_of(fetch_sizes_command("a3", 7, 60)), "a3 UID FETCH 7:60 (UID RFC822.SIZE)\r\n");
  MessageSizes fold;
  for (auto& r : untagged_of("* 3 FETCH (UID 9 RFC822.SIZE 300)\r\n"
                             "* 1 FETCH (UID 7 RFC822.SIZE 100)\r\n"
                             "* 3 FETCH (UID 9 RFC822.SIZE 999999)\r\n"
                             "* 2 FETCH (FLAGS (\\Seen))\r\n"
                             "* 4 FETCH (UID 12)\r\n"
                             "* 5 EXISTS\r\n")) {
    ASSERT_TRUE(fold.add(r));
  }
  // The input order was 9, 7, 9, 12. UID 9 keeps its first size, 300, and UID 12, reported without
  // a size, is kept with 0 so that it is still fetched.
  EXPECT_EQ(fold.take(), (std::vector<MessageSize>{{7, 100}, {9, 300}, {12, 0}}));
  MessageSizes bad;
  EXPECT_FALSE(bad.add(untagged_of("* 1 FETCH (UID 7 RFC822.SIZE x)\r\n")[0]));
}

TEST(MessageCommands, FetchWindowsAreBoundedByBytes) {
  struct Case {
    std::vector<MessageSize> sizes;
    uint64_t max;
    std::vector<UidRange> windows;
  };
  // The bound is inclusive: 60 + 40 fills a window of 100 exactly, and the next byte opens a new
  // one. A window runs from its first to its last listed UID, so {1, 5} also spans 3 and 4, which
  // were not listed.
  const Case cases[] = {
      {{}, 100, {}},
      {{{1, 10}, {2, 20}, {5, 30}}, 100, {{1, 5}}},
      {{{1, 60}, {2, 40}, {3, 1}}, 100, {{1, 2}, {3, 3}}},
      // A message past the bound is a window alone, before and after.
      {{{1, 10}, {2, 500}, {3, 10}}, 100, {{1, 1}, {2, 2}, {3, 3}}},
      {{{1, 0}, {2, 0}, {9, 0}}, 1, {{1, 9}}},
      {{{4, 5}, {6, 5}}, 1, {{4, 4}, {6, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_fetch_windows(c.sizes, c.max), c.windows) << c.sizes.size() << " " << c.max;
  }
}

TEST(MessageCommands, MoveRequestChecks) {
  auto src = folder("a", "INBOX");
  auto dst = folder("a", "Archive");
  EXPECT_TRUE(check_move_request(src, dst, {7, 2, 7}));
  struct Case {
    mail::FolderInfo source, destination;
    std::vector<uint32_t> uids;
  };
  // In order: no UIDs, a zero UID, another account, the source itself, and then control characters
  // in the path. U+0085 and the permitted U+00A0 share their first byte, C2, so the check has to
  // look at the whole character.
  const Case refused[] = {
      {src, dst, {}},
      {src, dst, {3, 0}},
      {src, folder("b", "Archive"), {1}},
      {src, folder("a", "INBOX"), {1}},
      {src, folder("a", "Arch\tive"), {1}},
      {src, folder("a", "Arch\nive"), {1}},
      {src, folder("a", "Arch\x7five"), {1}},
      {src, folder("a", "Arch\xc2\x85ive"), {1}},  // U+0085
  };
  for (const auto& c : refused) {
    auto r = check_move_request(c.source, c.destination, c.uids);
    ASSERT_FALSE(r) << c.destination.path;
    EXPECT_EQ(r.error(), mail::MailError::invalid_argument("Invalid message move"));
  }
  EXPECT_TRUE(check_move_request(src, folder("a", "Arch\xc2\xa0ive"), {1}));  // U+00A0 is fine
}

TEST(MessageCommands, MoveMethodAndCommands) {
  // MOVE is preferred when both are announced. UIDPLUS is enough for the copy path because it
  // brings UID EXPUNGE; with a plain EXPUNGE, messages that another client had marked deleted
  // would go too.
  EXPECT_EQ(choose_move_method({"IMAP4rev1", "MOVE", "UIDPLUS"}), MoveMethod::move);
  EXPECT_EQ(choose_move_method({"MOVE"}), MoveMethod::move);
  EXPECT_EQ(choose_move_method({"UIDPLUS"}), MoveMethod::copy_and_expunge);
  for (const auto& caps : std::vector<std::vector<std::string>>{{}, {"move", "uidplus"}}) {
    auto m = choose_move_method(caps);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), mail::MailError::protocol("Server cannot safely move selected messages"));
  }
  EXPECT_EQ(text_of(uid_move_command("a3", "7,2,7", "Old \"mail\"\\x")),
            "a3 UID MOVE 7,2,7 \"Old \\\"mail\\\"\\\\x\"\r\n");
  EXPECT_EQ(text_of(uid_copy_command("a3", "7,2,7", "My Archive")),
            "a3 UID COPY 7,2,7 \"My Archive\"\r\n");
  EXPECT_EQ(text_of(mark_deleted_command("a4", "7,2,7")),
            "a4 UID STORE 7,2,7 +FLAGS.SILENT (\\Deleted)\r\n");
}

TEST(MessageCommands, AppendAnnouncesTheLiteral) {
  std::string message(1234, 'x');
  message.replace(0, 5, "A: b\n");  // bare LF counts as it is
  // The command comes in two chunks because the client must wait for the server's go-ahead after
  // the {1234} line. The count covers the message alone; the CRLF added to the second chunk ends
  // the command and is not counted.
  auto c = append_command("a9", "Sent \"x\"", message);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->chunks.size(), 2u);
  EXPECT_EQ(c->chunks[0], "a9 APPEND \"Sent \\\"x\\\"\" (\\Seen) {1234}\r\n");
  EXPECT_EQ(c->chunks[1], message + "\r\n");
  EXPECT_FALSE(append_command("a9", "Se\nnt", message));
}

TEST(MessageCommands, IdleKeepAlive) {
  EXPECT_EQ(text_of(idle_command("a5")), "a5 IDLE\r\n");
  // Only the bare text "Still here", in any case, is a keep-alive. A further word or a response
  // code such as [ALERT] makes the line something else.
  auto lines = untagged_of(
      "* OK Still here\r\n* ok still HERE\r\n* 4 EXISTS\r\n* OK Still here now\r\n"
      "* OK [ALERT] Still here\r\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(is_idle_keep_alive(lines[0]));
  EXPECT_TRUE(is_idle_keep_alive(lines[1]));
  EXPECT_FALSE(is_idle_keep_alive(lines[2]));
  EXPECT_FALSE(is_idle_keep_alive(lines[3]));
  EXPECT_FALSE(is_idle_keep_alive(lines[4]));
}

}  // namespace
}  // namespace kiv::imap
