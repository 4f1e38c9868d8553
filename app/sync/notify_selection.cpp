/*
 * Narrows a batch of new messages to those worth announcing. Under one hold of the store lock it
 * checks the account, gathers its label rules, collects the recipients of its sent mail and
 * completes each candidate, then lets the AI hooks decide. The helpers turn failed reads into
 * empty or absent results, so no error reaches the caller.
 */
#include "app/sync/notify_selection.h"

#include <algorithm>

#include "app/center/accounts.h"
#include "base/text.h"
#include "mail-ai/classify/rules.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/labels.h"

namespace kiv::app::sync {
namespace {

constexpr std::string_view kCenterPrefix = "center:";

// The prefix decides which account list is searched. The disabled flag is checked only for
// ordinary accounts, and a list that cannot be read counts as not open.
bool account_is_open(const store::MailStore& store, std::string_view account_id) {
  if (account_id.size() >= kCenterPrefix.size() && account_id.starts_with(kCenterPrefix)) {
    auto accounts = center::load_center_accounts(store);
    if (!accounts) return false;
    std::string_view id = account_id.substr(kCenterPrefix.size());
    return std::ranges::any_of(*accounts, [&](const center::Account& a) { return a.id == id; });
  }
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return false;
  return std::ranges::any_of(
      *accounts, [&](const mail::AccountConfig& a) { return a.id == account_id && !a.disabled; });
}

// No row, a failed prepare and a failed step all read as unclassified.
std::optional<store::MessageClass> stored_class(const store::MailStore& store,
                                                std::string_view message_id) {
  auto st = store::prepare(store, "SELECT label, source FROM message_labels WHERE message_pk=?1");
  if (!st) return std::nullopt;
  st->bind_text(1, message_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::string label = st->text(0);
  return store::message_class_from_text(label);
}

// Every recipient piece of the account's Sent mail, read once per batch.
std::vector<std::string> sent_recipient_pieces(const store::MailStore& store,
                                               std::string_view account_id) {
  std::vector<std::string> pieces;
  auto st = store::prepare(
      store,
      "SELECT m.to_addr FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
      "m.account_id=?1 AND f.special_use='sent' AND m.deleted=0 AND m.to_addr IS NOT NULL "
      "LIMIT 5000");
  if (!st) return {};
  st->bind_text(1, account_id);
  for (;;) {
    auto row = st->step();
    // A failed step discards the pieces gathered so far, so the contact check then sees no sent
    // mail at all.
    if (!row) return {};
    if (!*row) break;
    std::string to = st->text(0);
    size_t start = 0;
    // Runs one past the last character so that the end of the text closes the final piece. "Ann
    // <x>, y" gives "Ann", "x" and "y"; the blank stretch between ">" and "," is dropped. Display
    // names therefore become pieces as well.
    for (size_t i = 0; i <= to.size(); ++i) {
      if (i == to.size() || to[i] == ',' || to[i] == ';' || to[i] == '<' || to[i] == '>') {
        std::string_view piece = text::trim(std::string_view(to).substr(start, i - start));
        if (!piece.empty()) pieces.emplace_back(piece);
        start = i + 1;
      }
    }
  }
  return pieces;
}

}  // namespace

std::vector<store::LabelRule> store_list_label_rules(const store::MailStore& store,
                                                     const ai::AiHooks& hooks) {
  std::vector<store::LabelRule> rules = hooks.seed_sender_rules();
  if (auto stored = store::store_list_label_rules(store))
    rules.insert(rules.end(), stored->begin(), stored->end());
  return rules;
}

std::string extract_sender_address(std::string_view sender) {
  return std::string(ai::bare_sender_address(sender));
}

std::vector<ai::NotifyCandidate> filter_new_mail_notifications(
    AppState& state, std::string_view account_id, std::vector<ai::NotifyCandidate> candidates,
    ai::NotifyStrictness strictness) {
  // The guard lives until the function returns, so it also covers the call into the hooks below.
  auto guard = state.store.lock();
  if (!guard) return {};
  const store::MailStore& store = **guard;
  if (!account_is_open(store, account_id)) return {};
  const ai::AiHooks& hooks = *state.ai_hooks;
  // Without the back end the candidates go back untouched: strictness is not consulted, and class
  // and contact mark stay as the caller set them.
  if (!hooks.is_ai_available()) return candidates;

  std::vector<store::LabelRule> rules;
  // A rule with an empty account id applies to every account; the others must name this one.
  for (store::LabelRule& rule : store_list_label_rules(store, hooks))
    if (rule.account_id.empty() || rule.account_id == account_id) rules.push_back(std::move(rule));

  // A mail-center candidate stays a non-contact until the cached pages of
  // the mail-center client can be read here.
  const bool center = account_id.starts_with(kCenterPrefix);
  const std::vector<std::string> sent =
      center ? std::vector<std::string>{} : sent_recipient_pieces(store, account_id);
  for (ai::NotifyCandidate& c : candidates) {
    // Replaces whatever class the candidate arrived with, even when the store has none.
    c.messageClass = stored_class(store, c.messageId);
    std::string_view from = text::trim(c.fromAddr);
    // The whole trimmed sender must equal one piece, ignoring ASCII case. Pieces are never empty,
    // so a blank sender is not a contact.
    c.isContact = std::ranges::any_of(sent, [&](const std::string& piece) {
      return text::equals_ignore_ascii_case(piece, from);
    });
  }
  auto decisions = hooks.filter_notifications_by_rules(candidates, std::move(rules), strictness);
  std::vector<ai::NotifyCandidate> kept;
  // Decisions pair with candidates by index, so neither list may be reordered before this point. A
  // candidate without a decision is not announced.
  for (size_t i = 0; i < candidates.size() && i < decisions.size(); ++i)
    if (decisions[i].notify) kept.push_back(std::move(candidates[i]));
  return kept;
}

}  // namespace kiv::app::sync
