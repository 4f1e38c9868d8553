/*
 * Checks the folder side of the IMAP code without a server. The command builders are compared as
 * exact wire text through text_of, and the parsers are fed canned server lines through
 * untagged_of. The parsers separate three outcomes: a value, a value the server did not report,
 * and a response that cannot be read, which fails the whole call. Roles are tested in two
 * independent steps, first from LIST attributes and then from the folder name, since the listing
 * itself leaves the inbox without a role.
 */
#include "mail-imap/folder_commands.h"

#include <gtest/gtest.h>

#include "mail-imap/tests/transcript.h"

namespace kiv::imap {
namespace {

using mail::SpecialUse;
using testing::text_of;
using testing::untagged_of;

TEST(FolderCommands, CommandTexts) {
  EXPECT_EQ(text_of(list_all_command("a1")), "a1 LIST \"\" *\r\n");
  EXPECT_EQ(text_of(select_command("a2", "Sent Items")), "a2 SELECT \"Sent Items\"\r\n");
  // Inside a quoted string both the quote and the backslash need a backslash before them: the name
  // a"b\c goes out as "a\"b\\c". An unescaped quote would end the name early.
  EXPECT_EQ(text_of(select_command("a2", "a\"b\\c")), "a2 SELECT \"a\\\"b\\\\c\"\r\n");
  EXPECT_EQ(text_of(select_command("a2", "Sent Items", true)),
            "a2 SELECT \"Sent Items\" (CONDSTORE)\r\n");
  EXPECT_EQ(text_of(status_command("a3", "INBOX")),
            "a3 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)\r\n");
  EXPECT_EQ(text_of(uid_search_all_command("a4")), "a4 UID SEARCH ALL\r\n");
  EXPECT_EQ(text_of(create_command("a5", "Sent")), "a5 CREATE \"Sent\"\r\n");
  EXPECT_EQ(text_of(create_command("a5", "say \"hi\"")), "a5 CREATE \"say \\\"hi\\\"\"\r\n");
  EXPECT_EQ(text_of(capability_command("a6")), "a6 CAPABILITY\r\n");
  // A line break in a name is refused before anything could be sent.
  for (auto bad : {"Se\rnt", "Se\nnt"}) {
    auto c = create_command("a7", bad);
    // Must be an ASSERT, because the next line reads error(), which may only be called on an
    // expected that holds no value.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ImapErrorKind::invalid_input);
    EXPECT_FALSE(select_command("a7", bad));
  }
}

TEST(FolderCommands, ListEntriesBecomeFolders) {
  // The lines mix what servers may send: atoms and quoted names, "." and "/" as delimiter, a NIL
  // delimiter, and a trailing OK line. Seven of the eight are LIST entries, so seven folders are
  // expected, in the order they arrived.
  auto untagged = untagged_of(
      "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
      "* LIST (\\HasNoChildren \\Sent) \".\" \"Sent Items\"\r\n"
      "* LIST (\\Noselect \\HasChildren) \"/\" mail\r\n"
      "* LIST (\\HasNoChildren) \"/\" \"mail/&U,BTFw-/&ZeVnLIqe-\"\r\n"
      "* LIST (\\All \\HasNoChildren) \"/\" \"All Mail\"\r\n"
      "* LIST (\\Junk \\Trash) \"/\" Both\r\n"
      "* LIST (\\NOSELECT) NIL Odd\r\n"
      "* OK noise that is not a LIST\r\n");
  auto folders = folders_of_list("acc-1", untagged);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 7u);
  const auto& f = *folders;
  EXPECT_EQ(f[0].id, "acc-1:INBOX");
  EXPECT_EQ(f[0].accountId, "acc-1");
  EXPECT_EQ(f[0].specialUse, std::nullopt);  // the inbox role comes from the name fallback
  EXPECT_TRUE(f[0].subscribed);
  EXPECT_EQ(f[1].specialUse, SpecialUse::sent);
  EXPECT_EQ(f[1].path, "Sent Items");
  // A \Noselect entry stays in the listing but is not subscribed. f[6] shows that the attribute is
  // matched without regard to case.
  EXPECT_FALSE(f[2].subscribed);
  EXPECT_EQ(f[3].name, "mail/台北/日本語");
  // Only the name is decoded for display. The path keeps the server's encoded form, and the id is
  // the account, a colon and that encoded path, so the id does not depend on the decoding.
  EXPECT_EQ(f[3].path, "mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(f[3].id, "acc-1:mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(f[4].specialUse, std::nullopt);
  EXPECT_EQ(f[5].specialUse, SpecialUse::trash);  // trash comes before junk in the table
  EXPECT_FALSE(f[6].subscribed);
  // LIST carries no UIDs or counts, so these fields stay at zero in a fresh listing.
  for (const auto& folder : f) {
    EXPECT_EQ(folder.uidValidity, 0u);
    EXPECT_EQ(folder.lastSeenUid, 0u);
    EXPECT_EQ(folder.unreadCount, 0u);
    EXPECT_EQ(folder.totalCount, 0u);
  }
  auto empty = folders_of_list("acc-1", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An entry that does not read fails the listing: no partial list.
  EXPECT_FALSE(folders_of_list("acc-1", untagged_of("* LIST \\Sent \".\" x\r\n")));
}

TEST(FolderCommands, SpecialUseFromAttributes) {
  struct Case {
    std::vector<std::string> attributes;
    std::optional<SpecialUse> use;
  };
  // The order of the roles decides, not the order of the attributes: {\Archive, \Sent} gives sent
  // although \Archive comes first. Case is ignored, as \TRASH shows, and \All, \Flagged and
  // \Important map to no role.
  const Case cases[] = {
      {{"\\HasNoChildren", "\\Sent"}, SpecialUse::sent},
      {{"\\Drafts"}, SpecialUse::drafts},
      {{"\\TRASH"}, SpecialUse::trash},
      {{"\\Deleted-Items"}, SpecialUse::trash},
      {{"\\Junk"}, SpecialUse::junk},
      {{"\\Spam"}, SpecialUse::junk},
      {{"\\Archive"}, SpecialUse::archive},
      {{"\\All"}, std::nullopt},
      {{"\\Flagged", "\\Important"}, std::nullopt},
      {{"\\Archive", "\\Sent"}, SpecialUse::sent},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(special_use_from_attributes(c.attributes), c.use) << c.attributes.size();
}

TEST(FolderCommands, SpecialUseFromName) {
  struct Case {
    std::string name;
    std::optional<SpecialUse> use;
  };
  // The names pin down the order of the tests. "INBOX/Sent" must give sent, so containing "inbox"
  // is not enough for the inbox role. 垃圾邮件 and 垃圾箱 begin with the same two characters yet give
  // junk and trash, so that shared prefix cannot decide either one.
  const Case cases[] = {
      {"INBOX", SpecialUse::inbox},        {"Inbox", SpecialUse::inbox},
      {"收件箱", SpecialUse::inbox},       {"INBOX/Sent", SpecialUse::sent},
      {"Sent Messages", SpecialUse::sent}, {"已发送", SpecialUse::sent},
      {"发件箱", SpecialUse::sent},        {"Drafts", SpecialUse::drafts},
      {"草稿箱", SpecialUse::drafts},      {"Deleted Items", SpecialUse::trash},
      {"垃圾邮件", SpecialUse::junk},      {"垃圾箱", SpecialUse::trash},
      {"Junk E-mail", SpecialUse::junk},   {"SPAM", SpecialUse::junk},
      {"Archive", SpecialUse::archive},    {"归档", SpecialUse::archive},
      {"Consent forms", SpecialUse::sent},  // a plain substring test
      {"Projects", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_special_use_from_name(c.name), c.use) << c.name;
}

TEST(FolderCommands, SelectAndStatusNumbers) {
  auto select =
      selected_mailbox_of(untagged_of("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                      "* 12 EXISTS\r\n"
                                      "* 0 RECENT\r\n"
                                      "* OK [UIDVALIDITY 1718000000] UIDs valid\r\n"
                                      "* OK [UIDNEXT 40] Predicted next UID\r\n"));
  EXPECT_EQ(select.exists, 12u);
  EXPECT_EQ(select.uid_validity, 1718000000u);
  EXPECT_EQ(select.highest_modseq, std::nullopt);
  // Without responses the fields stay unset and do not become 0, so a caller can tell "not
  // reported" from a reported number.
  auto bare = selected_mailbox_of({});
  EXPECT_EQ(bare.exists, std::nullopt);
  EXPECT_EQ(bare.uid_validity, std::nullopt);
  EXPECT_EQ(bare.highest_modseq, std::nullopt);

  // RFC 7162: a 63-bit HIGHESTMODSEQ, or NOMODSEQ for a mailbox without them.
  const std::pair<std::string, std::optional<uint64_t>> modseqs[] = {
      {"* OK [HIGHESTMODSEQ 715194045007] Highest\r\n", 715194045007u},
      {"* OK [HIGHESTMODSEQ 9223372036854775807] Highest\r\n", 9223372036854775807u},
      {"* OK [HIGHESTMODSEQ 9223372036854775808] too large\r\n", std::nullopt},
      {"* OK [HIGHESTMODSEQ 0] not a mod-sequence\r\n", std::nullopt},
      {"* OK [HIGHESTMODSEQ x1] not a number\r\n", std::nullopt},
      {"* OK [HIGHESTMODSEQ] bare\r\n", std::nullopt},
      {"* OK [NOMODSEQ] Sorry, this mailbox format doesn't support modsequences\r\n", std::nullopt},
  };
  // Each line is placed between EXISTS and UIDVALIDITY, so that a value which is dropped must not
  // stop the responses after it from being read. The largest value accepted is 2^63 - 1; one more
  // counts as not reported.
  for (const auto& [line, want] : modseqs) {
    auto selected = selected_mailbox_of(
        untagged_of("* 3 EXISTS\r\n" + line + "* OK [UIDVALIDITY 9] UIDs valid\r\n"));
    EXPECT_EQ(selected.highest_modseq, want) << line;
    EXPECT_EQ(selected.uid_validity, 9u) << line;
  }

  auto status =
      status_numbers_of(untagged_of("* STATUS \"Sent Items\" (UIDNEXT 501 UIDVALIDITY 77)\r\n"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->uid_next, 501u);
  EXPECT_EQ(status->uid_validity, 77u);
  // UIDNEXT is the UID the next message will get, so 501 means that nothing above 500 exists yet.
  // For 0 the result must stay 0, since an unsigned subtraction would wrap round to 4294967295.
  EXPECT_EQ(highest_uid_below(*status->uid_next), 500u);
  EXPECT_EQ(highest_uid_below(1), 0u);
  EXPECT_EQ(highest_uid_below(0), 0u);
  // The STATUS value wins over the one from SELECT: 77, not 1718000000. The checks below go down
  // the chain, to the SELECT value when STATUS has none and to 0 when neither has one.
  EXPECT_EQ(folder_uid_validity(select, *status), 77u);

  // A STATUS that lacks the wanted items is still read successfully, with the fields unset. A
  // number that cannot be read, as in the last check, is an error.
  auto partial = status_numbers_of(untagged_of("* STATUS INBOX (MESSAGES 3)\r\n"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->uid_next, std::nullopt);
  EXPECT_EQ(folder_uid_validity(select, *partial), 1718000000u);
  EXPECT_EQ(folder_uid_validity(bare, *partial), 0u);
  EXPECT_FALSE(status_numbers_of(untagged_of("* STATUS INBOX (UIDNEXT x)\r\n")));
}

TEST(FolderCommands, HighestSearchedUid) {
  // The largest UID stands in the middle, so neither the first nor the last number would pass.
  auto some = highest_searched_uid(untagged_of("* SEARCH 3 17 9\r\n"));
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 17u);
  auto none = highest_searched_uid(untagged_of("* SEARCH\r\n"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // One unreadable number fails the whole result; the 3 before it is not returned as a partial
  // answer.
  EXPECT_FALSE(highest_searched_uid(untagged_of("* SEARCH 3 x\r\n")));
}

TEST(FolderCommands, CapabilitiesCompareExactly) {
  // The atoms are compared with case: "move" does not announce MOVE.
  auto caps = capability_atoms_of(
      untagged_of("* CAPABILITY IMAP4rev1 IDLE UIDPLUS move\r\n* OK unrelated\r\n"));
  EXPECT_TRUE(announces(caps, "IDLE"));
  EXPECT_TRUE(announces(caps, "UIDPLUS"));
  EXPECT_FALSE(announces(caps, "MOVE"));
  EXPECT_FALSE(announces(caps, "IMAP4REV1"));
}

}  // namespace
}  // namespace kiv::imap
