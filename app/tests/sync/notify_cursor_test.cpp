/*
 * Exercises the stored cursor that tells new messages from those already met. A test may first put
 * a cursor in the settings, then advances it with a list of entries, and checks both the ids
 * returned and the JSON left behind. "high" is the largest number met and "seen" holds the ids met
 * at exactly that number. An entry counts as new above the mark, or at the mark when its id is not
 * in "seen".
 */
#include "app/sync/notify_cursor.h"

#include <gtest/gtest.h>

#include "lib/mail-core/tests/store/fixture.h"
#include "mail-core/store/settings.h"

namespace kiv::app::sync {
namespace {

class NotifyCursor : public store::testing::StoreTest {
 protected:
  // The error text is evaluated only when the expectation fails, so ids.error() is not touched on
  // success.
  std::vector<std::string> advance(const std::vector<CursorEntry>& entries) {
    auto ids = advance_notify_cursor(store(), "c", entries);
    EXPECT_TRUE(ids) << mail::format_mail_error(ids.error());
    return ids.value_or(std::vector<std::string>{});
  }
  // The key ends in the same "c" that advance passes as the cursor's name; the two must stay in
  // step.
  void put(std::string_view value) {
    ASSERT_TRUE(store::store_put_setting(store(), "mail-notify:v1:c", value));
  }
  // A failed read and a missing setting both come back as "<absent>".
  std::string stored() {
    auto v = store::store_get_setting(store(), "mail-notify:v1:c");
    return v && *v ? **v : "<absent>";
  }
};

using Ids = std::vector<std::string>;

TEST_F(NotifyCursor, AnAbsentCursorAnnouncesNothingAndRecordsTheBaseline) {
  // The mark becomes 7, the largest of 5, 7 and 7. "a" lies below it and need not be remembered.
  EXPECT_EQ(advance({{"a", 5, true}, {"b", 7, true}, {"c", 7, true}}), Ids{});
  EXPECT_EQ(stored(), R"({"high":7,"seen":["b","c"]})");
}

TEST_F(NotifyCursor, NoEntriesOnANewCursorStoresAnEmptyBaseline) {
  EXPECT_EQ(advance({}), Ids{});
  EXPECT_EQ(stored(), R"({"high":0,"seen":[]})");
}

TEST_F(NotifyCursor, EntriesAtOrAboveTheMarkThatWereNotMetAreNew) {
  put(R"({"high":7,"seen":["b","c"]})");
  // "c" was seen at 7, and "f" at 6 is below the mark, so "d" and "e" remain. Moving the mark to 9
  // empties "seen" of the ids at 7.
  EXPECT_EQ(advance({{"c", 7, true}, {"d", 7, true}, {"e", 9, true}, {"f", 6, true}}),
            (Ids{"d", "e"}));
  EXPECT_EQ(stored(), R"({"high":9,"seen":["e"]})");
}

TEST_F(NotifyCursor, NotifyFalseIsRecordedButNotAnnounced) {
  put(R"({"high":7,"seen":["b","c"]})");
  // "d" would be new by number and id, but its false flag keeps it out of the result.
  EXPECT_EQ(advance({{"c", 7, true}, {"d", 7, false}, {"e", 9, true}, {"f", 6, true}}), Ids{"e"});
  EXPECT_EQ(stored(), R"({"high":9,"seen":["e"]})");
}

TEST_F(NotifyCursor, BelowTheMarkNegativeAndEmptyEntriesAreNeverAnnounced) {
  put(R"({"high":9,"seen":["e"]})");
  // The entry with an empty id does not move the mark either: it would have become 20.
  EXPECT_EQ(advance({{"g", 8, true}, {"h", -1, true}, {"", 20, true}}), Ids{});
  EXPECT_EQ(stored(), R"({"high":9,"seen":["e"]})");
}

TEST_F(NotifyCursor, RepeatsCollapseAndIdsComeInByteOrder) {
  // A cursor without "seen" is valid and reads as having no ids.
  put(R"({"high":1})");
  EXPECT_EQ(advance({{"z", 4, true}, {"a", 4, true}, {"z", 4, true}}), (Ids{"a", "z"}));
  EXPECT_EQ(stored(), R"({"high":4,"seen":["a","z"]})");
}

TEST_F(NotifyCursor, ForeignMembersAreDroppedAtTheNextWrite) {
  put(R"({"high":3,"seen":["x"],"other":1})");
  // The mark stays at 3, so "y" joins "x" instead of replacing it.
  EXPECT_EQ(advance({{"y", 3, true}}), Ids{"y"});
  EXPECT_EQ(stored(), R"({"high":3,"seen":["x","y"]})");
}

TEST_F(NotifyCursor, AnUndecodableCursorIsBaselinedAgainSilently) {
  // The large number is 2^63, one more than a signed 64-bit integer holds. A repeated key, text
  // after the object and a non-string id are refused as well.
  for (std::string_view bad :
       {"{}", R"({"seen":["x"]})", R"({"high":3.5})", R"({"high":9223372036854775808})", "not json",
        R"({"high":1,"high":2})", R"({"high":1} x)", R"({"high":1,"seen":[1]})"}) {
    put(bad);
    EXPECT_EQ(advance({{"m", 5, true}}), Ids{}) << bad;
    EXPECT_EQ(stored(), R"({"high":5,"seen":["m"]})") << bad;
  }
}

TEST(NotifyCursorId, ImapIdsCarryTheFolderAndItsUidValidity) {
  // The folder id keeps its own colons. Since the UID validity is part of the name, a change of it
  // leads to a different cursor.
  EXPECT_EQ(imap_cursor_id("a:a:INBOX", 42), "imap:a:a:INBOX:42");
}

}  // namespace
}  // namespace kiv::app::sync
