/*
 * Builds the list that ties command names to the functions behind them. Each row passes through
 * `command<...>`, which takes the function as a template argument together with a mode, the name
 * to invoke it by and the names of its parameters. `build_table` gathers the rows, sorts them into
 * the order lookup relies on and ends the process if a row has no body for its mode or shares its
 * name with another. `command_table` does that work on its first call, keeps the result for the
 * life of the program and hands out a read-only view of it.
 */
#include "app/commands/table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/ai/account/account.h"
#include "app/ai/assist/cleanup.h"
#include "app/ai/assist/phish.h"
#include "app/ai/assist/text_scope.h"
#include "app/ai/assist/thread_summary.h"
#include "app/ai/assist/translation.h"
#include "app/ai/assist/unsubscribe.h"
#include "app/ai/chat/chat.h"
#include "app/ai/chat/drafts.h"
#include "app/ai/classify/inbox.h"
#include "app/ai/classify/rules.h"
#include "app/ai/contacts/contacts.h"
#include "app/ai/contacts/schedule.h"
#include "app/ai/contacts/suggestions.h"
#include "app/ai/managed/managed.h"
#include "app/ai/managed/voice.h"
#include "app/ai/search/embed_index.h"
#include "app/ai/search/search.h"
#include "app/ai/search/semantic_search.h"
#include "app/ai/search/unified_search.h"
#include "app/ai/send/autonomy.h"
#include "app/ai/send/confirm.h"
#include "app/ai/send/journal.h"
#include "app/ai/send/reconcile.h"
#include "app/ai/send/send.h"
#include "app/ai/send/send_request.h"
#include "app/ai/settings/config.h"
#include "app/ai/settings/execution.h"
#include "app/ai/settings/host_task.h"
#include "app/ai/settings/pending_types.h"
#include "app/ai/settings/settings.h"
#include "app/center/center_request.h"
#include "app/center/commands.h"
#include "app/commands/accounts.h"
#include "app/commands/app_commands.h"
#include "app/commands/center.h"
#include "app/commands/composer.h"
#include "app/commands/credentials.h"
#include "app/commands/moves.h"
#include "app/commands/navigation.h"
#include "app/commands/network_settings.h"
#include "app/commands/notify.h"
#include "app/commands/updates.h"

namespace kiv::app {
namespace {

using std::optional;
using Str = std::string;
using Strs = std::vector<std::string>;
using U32 = std::uint32_t;
using I64 = std::int64_t;
using Json = json::Value;
using App = AppHandle&;
using St = AppState&;
using Rt = center::Runtime&;
using Us = updates::UpdateService&;
namespace p = pending;

// One-letter forms keep a row short enough to read as a table. A row marked with this one must end
// up with a non-null `run_sync`, or the check in `build_table` stops the program.
constexpr Mode S = Mode::Sync;
// The mode follows from the kind of body, not from how long the work takes: `update_status` awaits
// nothing, yet it is a coroutine returning `platform::Task<Envelope>` and so is listed with this
// mode. Such a row needs a non-null `run_async`.
constexpr Mode A = Mode::Async;

// Works in a fixed order: collect the rows, sort them, then check them. The duplicate check reads
// only neighbouring rows, so it is valid only after the sort. There is no error result; a caller
// either receives a table that passed both checks or the process has ended. To add a command,
// include its header above and add one row here.
std::vector<Command> build_table() {
  // The strings in braces name the function's parameters by position, including the objects the
  // program supplies itself. `update_check(app, service, runtime)` is listed as "app", "service",
  // "async": three parameters, three names, and the last differs from the C++ identifier, so
  // renaming a parameter in a header does not change the row. Adding, removing or reordering
  // parameters does call for the same change here. A function without parameters, such as `ping`,
  // has an empty list. The groups and their order serve the reader only, since the sort below
  // rearranges the rows.
  std::vector<Command> t = {
      // The shell's own commands and the proxy settings.
      command<&commands::ping>(S, "ping", {}),
      command<&commands::app_about>(S, "app_about", {}),
      command<&commands::open_external>(S, "open_external", {"app", "url"}),
      command<&commands::center_accounts>(S, "center_accounts", {"state"}),
      command<&commands::network_settings_get>(S, "network_settings_get", {"state"}),
      command<&commands::network_settings_save>(S, "network_settings_save", {"state", "settings"}),

      // Accounts, credentials and Google sign-in.
      command<&commands::account_add>(A, "account_add", {"state", "async", "cfg", "password"}),
      command<&commands::account_list>(A, "account_list", {"state"}),
      command<&commands::account_update>(A, "account_update", {"state", "cfg"}),
      command<&commands::account_reauthenticate>(A, "account_reauthenticate",
                                                 {"state", "async", "id", "password"}),
      command<&commands::account_delete>(A, "account_delete", {"state", "async", "id"}),
      command<&commands::test_account>(A, "test_account", {"async", "cfg", "password"}),
      command<&commands::account_check>(A, "account_check", {"async", "cfg", "password"}),
      command<&commands::oauth_gmail_login>(A, "oauth_gmail_login",
                                            {"app", "state", "clientId", "useProxy"}),
      command<&commands::google_ai_status>(A, "google_ai_status", {"state"}),
      command<&commands::google_ai_authorize>(A, "google_ai_authorize", {"state", "accountId"}),
      command<&commands::gmail_ai_consent_status>(S, "gmail_ai_consent_status", {"state"}),
      command<&commands::gmail_ai_consent_set>(S, "gmail_ai_consent_set",
                                               {"state", "accountId", "consent"}),

      // Synchronisation and new-mail notification.
      command<&commands::ai_notify_strictness_get>(A, "ai_notify_strictness_get", {"state"}),
      command<&commands::ai_notify_strictness_set>(A, "ai_notify_strictness_set",
                                                   {"state", "strictness"}),
      command<&commands::ai_notify_filter>(A, "ai_notify_filter",
                                           {"state", "candidates", "strictness"}),

      // Mailbox, search and compose.
      command<&commands::folder_list>(A, "folder_list", {"state", "accountId"}),
      command<&commands::mail_list>(
          A, "mail_list", {"state", "accountId", "folderId", "offset", "limit", "unread"}),
      command<&commands::mail_unread_page>(A, "mail_unread_page",
                                           {"state", "accountId", "folderId"}),
      command<&commands::mail_get_body>(A, "mail_get_body", {"state", "messageId", "allowRemote"}),
      command<&commands::mail_attachment_save>(
          A, "mail_attachment_save", {"app", "state", "async", "messageId", "filename", "id"}),
      command<&commands::mail_mark>(A, "mail_mark",
                                    {"state", "messageIds", "seen", "flagged", "deleted"}),
      command<&commands::mail_move>(A, "mail_move", {"state", "messageIds", "destination"}),
      command<&commands::compose_send>(
          A, "compose_send", {"state", "accountId", "to", "cc", "subject", "body", "options"}),
      command<&commands::compose_reply>(S, "compose_reply", {"state", "messageId", "replyAll"}),
      command<&commands::sent_archive_status>(S, "sent_archive_status", {"state", "accountId"}),
      command<&commands::compose_attachment_add>(A, "compose_attachment_add",
                                                 {"state", "accountId", "filename", "content"}),
      command<&commands::compose_attachment_remove>(A, "compose_attachment_remove",
                                                    {"state", "accountId", "id"}),
      command<&commands::draft_save>(A, "draft_save", {"state", "draft"}),
      command<&commands::draft_list>(A, "draft_list", {"state", "accountId"}),
      command<&commands::draft_delete>(A, "draft_delete", {"state", "id"}),
      command<&commands::sync_account>(A, "sync_account", {"app", "state", "accountId"}),
      command<&commands::ai_semantic_status>(S, "ai_semantic_status", {"state"}),
      command<&commands::ai_semantic_search>(A, "ai_semantic_search", {"state", "query", "limit"}),
      command<&commands::ai_search_envelopes>(S, "ai_search_envelopes", {"state", "ids"}),
      command<&commands::ai_search>(S, "ai_search", {"state", "query", "limit"}),
      command<&commands::ai_attachment_search>(S, "ai_attachment_search",
                                               {"state", "query", "limit"}),
      command<&commands::ai_rebuild_index>(S, "ai_rebuild_index", {"state"}),
      command<&commands::ai_rebuild_cancel>(S, "ai_rebuild_cancel", {}),
      command<&commands::ai_rebuild_progress>(S, "ai_rebuild_progress", {}),
      command<&commands::ai_search_unified>(A, "ai_search_unified",
                                            {"state", "query", "semantic", "limit"}),

      // Mail center client.
      command<&center::center_auth_start>(A, "center_auth_start", {"runtime", "async", "origin"}),
      command<&center::center_auth_poll>(A, "center_auth_poll", {"state", "runtime", "flow"}),
      command<&center::center_accounts_add>(A, "center_accounts_add",
                                            {"state", "runtime", "connectionId", "addresses"}),
      command<&center::center_request>(A, "center_request",
                                       {"app", "state", "runtime", "accountId", "request"}),
      command<&center::center_local_draft>(A, "center_local_draft",
                                           {"state", "runtime", "accountId", "action", "value"}),
      command<&center::center_remove>(A, "center_remove", {"state", "runtime", "accountId"}),
      command<&center::center_account_update>(
          A, "center_account_update", {"state", "runtime", "accountId", "displayName", "disabled"}),
      command<&center::center_disconnect>(A, "center_disconnect",
                                          {"state", "runtime", "accountId"}),
      command<&center::center_attachment_save>(
          A, "center_attachment_save",
          {"app", "state", "runtime", "async", "accountId", "request", "filename"}),

      // Vendor account and AI service transport.
      command<&commands::ai_available>(A, "ai_available", {"state"}),
      command<&commands::ai_managed_status>(A, "ai_managed_status", {"state"}),
      command<&commands::ai_login_status>(A, "ai_login_status", {"state"}),
      command<&commands::ai_account_me>(A, "ai_account_me", {"state"}),
      command<&commands::ai_login_start>(A, "ai_login_start", {"state"}),
      command<&commands::ai_login_cancel>(A, "ai_login_cancel", {"state"}),
      command<&commands::ai_logout>(A, "ai_logout", {"state"}),

      // AI settings, providers and execution context.
      command<&commands::ai_config_get>(A, "ai_config_get", {"state"}),
      command<&commands::ai_config_set>(A, "ai_config_set", {"state", "cfg"}),
      command<&commands::ai_cloud_reviews_revoke>(A, "ai_cloud_reviews_revoke",
                                                  {"state", "reviewIds"}),
      command<&commands::ai_secret_set>(A, "ai_secret_set",
                                        {"state", "slot", "providerId", "secret"}),
      command<&commands::ai_test_connection>(A, "ai_test_connection", {"state", "slot", "cfg"}),
      command<&commands::ai_execution_cancel>(S, "ai_execution_cancel", {"state", "operationId"}),
      command<&commands::ai_voice_cancel>(S, "ai_voice_cancel", {"state", "id"}),
      command<&commands::ai_execution_facts>(S, "ai_execution_facts", {"state", "accountId"}),
      command<&commands::ai_settings_persist>(S, "ai_settings_persist", {"state"}),
      command<&commands::ai_settings_load>(S, "ai_settings_load", {"state"}),
      command<&commands::ai_settings_snapshot>(S, "ai_settings_snapshot", {"state"}),
      command<&commands::ai_settings_set_glossary>(S, "ai_settings_set_glossary",
                                                   {"state", "terms"}),
      command<&commands::ai_settings_get_glossary>(S, "ai_settings_get_glossary", {"state"}),

      // AI classification and label rules.
      command<&commands::ai_inbox_buckets>(A, "ai_inbox_buckets", {"state", "folderId", "limit"}),
      command<&commands::ai_classify_now>(A, "ai_classify_now", {"state", "folderId"}),
      command<&commands::ai_classify_correct>(A, "ai_classify_correct",
                                              {"state", "messageId", "fromAddr", "class"}),
      command<&commands::ai_rule_suggestions>(A, "ai_rule_suggestions", {"state", "fromAddrs"}),
      command<&commands::ai_apply_rule_suggestion>(A, "ai_apply_rule_suggestion",
                                                   {"state", "suggestion"}),
      command<&commands::ai_list_rules>(A, "ai_list_rules", {"state"}),
      command<&commands::ai_delete_rule>(A, "ai_delete_rule", {"state", "ruleId"}),

      // Single-shot AI assistants.
      command<&commands::ai_translation_preference>(A, "ai_translation_preference",
                                                    {"state", "enabled"}),
      command<&commands::ai_text_transform>(A, "ai_text_transform", {"state", "req", "scope"}),
      command<&commands::ai_cleanup_candidates>(A, "ai_cleanup_candidates", {"state", "folderId"}),
      command<&commands::ai_cleanup_execute>(A, "ai_cleanup_execute",
                                             {"state", "folderId", "senders"}),
      command<&commands::ai_unsubscribe_info>(A, "ai_unsubscribe_info", {"state", "messageId"}),
      command<&commands::ai_unsubscribe_needs_draft>(A, "ai_unsubscribe_needs_draft",
                                                     {"state", "messageId"}),
      command<&commands::ai_thread_summary>(A, "ai_thread_summary", {"state", "messageId"}),
      command<&commands::ai_phish_score>(A, "ai_phish_score", {"state", "messageId"}),
      command<&commands::ai_phish_review>(A, "ai_phish_review", {"state", "messageId"}),

      // Mailbox assistant chat.
      command<&commands::ai_chat>(A, "ai_chat", {"app", "state", "request"}),

      // Guarded AI sending and execution journal.
      command<&commands::ai_confirm_draft>(A, "ai_confirm_draft", {"state", "req"}),
      command<&commands::ai_send_draft>(A, "ai_send_draft", {"state", "req"}),
      command<&commands::ai_execution_reconcile>(A, "ai_execution_reconcile",
                                                 {"state", "reference", "runtime"}),
      command<&commands::ai_autonomy_get>(A, "ai_autonomy_get", {"state"}),
      command<&commands::ai_autonomy_set>(A, "ai_autonomy_set", {"state", "cfg"}),
      command<&commands::ai_pending_drafts>(A, "ai_pending_drafts", {"state"}),
      command<&commands::ai_draft_discard>(A, "ai_draft_discard", {"state", "draftId"}),
      // The journal file the AI features are off for, and its way out.
      command<&commands::ai_journal_status>(S, "ai_journal_status", {"state"}),
      command<&commands::ai_journal_move_aside>(A, "ai_journal_move_aside", {"state"}),

      // Contacts, commitments, calendar and reminders.
      command<&commands::ai_events_list>(A, "ai_events_list", {"state", "from", "until", "limit"}),
      command<&commands::ai_schedule_scan_message>(A, "ai_schedule_scan_message",
                                                   {"state", "messageId"}),
      command<&commands::ai_schedule_hint>(A, "ai_schedule_hint", {"state", "messageId"}),
      command<&commands::ai_event_confirm>(A, "ai_event_confirm", {"state", "id", "confirmed"}),
      command<&commands::ai_event_mute>(A, "ai_event_mute", {"state", "id", "muted"}),
      command<&commands::ai_event_set_remind>(A, "ai_event_set_remind", {"state", "id", "minutes"}),
      command<&commands::ai_event_save>(
          A, "ai_event_save",
          {"state", "id", "title", "startAt", "endAt", "location", "remindMinutes"}),
      command<&commands::ai_event_delete>(A, "ai_event_delete", {"state", "id"}),
      command<&commands::ai_suggestions>(A, "ai_suggestions",
                                         {"state", "digestMessageIds", "follow", "unsubscribe"}),
      command<&commands::ai_contacts>(A, "ai_contacts", {"state", "limit"}),
      command<&commands::ai_contact_profile>(A, "ai_contact_profile", {"state", "addr", "now"}),
      command<&commands::ai_extract_commitments>(A, "ai_extract_commitments",
                                                 {"state", "addr", "threadKey", "accountId"}),
      command<&commands::ai_commitment_action>(A, "ai_commitment_action",
                                               {"state", "id", "action"}),

      // Voice dictation and the managed AI service.
      command<&commands::ai_voice_disclosures>(A, "ai_voice_disclosures", {"state"}),
      command<&commands::ai_voice_start>(A, "ai_voice_start", {"state", "id", "reviews"}),
      command<&commands::ai_voice_finish>(A, "ai_voice_finish", {"state", "id"}),

      // Application updates.
      command<&commands::update_check>(A, "update_check", {"app", "service", "async"}),
      command<&commands::update_download>(A, "update_download", {"app", "service", "async"}),
      command<&commands::update_status>(A, "update_status", {"app", "service"}),
      command<&commands::update_cancel>(A, "update_cancel", {"service"}),
      command<&commands::update_install>(A, "update_install", {"app", "service", "async"}),
  };
  // The order must stay the one promised in table.h, because the dispatcher searches by it; a
  // plain alphabetical sort would leave names in places where the lookup does not expect them. The
  // sort need not be stable: two rows can tie only when their names are equal, and that is refused
  // below.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) {
    // Length decides first and bytes only break ties. "ping" (4) comes before "ai_chat" (7)
    // although 'p' sorts after 'a', and "ai_chat" before "draft_save" (10). Among names of 9
    // bytes, "ai_logout" precedes "ai_search" because 'l' is less than 's', and both precede
    // "app_about" because 'i' is less than 'p'. Equal names give false both ways round, as
    // `std::sort` requires.
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  // One pass over the sorted rows covers both rules, and the first row that breaks either ends the
  // program. These are mistakes in the rows above, not in anything a caller sends, so they show up
  // when the table is first built and do not depend on which command is invoked.
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The mode selects the one pointer that counts. For "ai_chat", marked `A`, only `run_async` is
    // looked at; a filled `run_sync` would not make the row pass. Finding a null pointer here
    // keeps it from being called later, when the command is invoked.
    bool runnable = t[i].mode == Mode::Sync ? t[i].run_sync != nullptr : t[i].run_async != nullptr;
    // Equal names have equal length and equal bytes, so the sort has put them side by side and
    // comparing with the row before is enough. With three equal names at positions 5, 6 and 7, the
    // fault is found at 6. The test `i > 0` must come first: for the first row `i - 1` would wrap
    // around to the largest `std::size_t` and index far outside the vector.
    bool duplicate = i > 0 && t[i].name == t[i - 1].name;
    if (!runnable || duplicate) {
      // The name is printed by length, so it needs no terminating zero. The precision for `%.*s`
      // has to be an `int`, hence the cast from the size. The same text serves both faults: look
      // for a second row with the printed name, and if there is none, compare the row's mode with
      // its function.
      std::fprintf(stderr, "[dispatch] command table fault at %.*s\n",
                   static_cast<int>(t[i].name.size()), t[i].name.data());
      // Ending here is deliberate in effect: with two rows under one name, a lookup could reach
      // only one of them, and which one would depend on how the sort placed them. `std::abort`
      // runs no destructors or exit handlers, so nothing is saved or closed on this path.
      std::abort();
    }
  }
  // The local vector is moved or constructed in place for the caller, so the rows are not copied
  // again on the way out.
  return t;
}

}  // namespace

// Callers get a view, not a copy, so repeated calls are cheap. The view and the elements it points
// to stay valid until static objects are destroyed at program exit; code that runs during that
// phase must not rely on them.
std::span<const Command> command_table() {
  // Initialisation of a local static runs once even if several threads make the first call
  // together; the others wait until it is finished. Nothing reached from `build_table` may call
  // `command_table`, since re-entering this initialisation is undefined. Being const, the table
  // can then be read from several threads without a lock.
  static const std::vector<Command> table = build_table();
  // The span refers to the vector's own storage, which is why the vector has to be static: a span
  // over an ordinary local would dangle on return.
  return table;
}

}  // namespace kiv::app
