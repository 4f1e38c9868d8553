/*
 * Decides whether AI features may read a mailbox and, where they may, finds and assembles its
 * mail. Ids with the center prefix are looked up in the account list and cached answers of the
 * settings table; other ids go to the local accounts, their consent check and the message tables.
 * AppMessageSource binds one mailbox id to a borrowed store and checks access again on each load,
 * keeping no result, so a changed account counts from the next call. The functions that take a
 * bare reference first work out its mailbox. No store lock is taken here: the caller sees to that.
 */
#include "app/ai/settings/source.h"

#include <algorithm>
#include <utility>

#include "app/center/ai_account_source.h"
#include "app/center/cache.h"
#include "base/json.h"
#include "base/text.h"
#include "mail-core/gmail_rules.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/search.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

template <class T>
using Text = std::expected<T, std::string>;

// Allowed, refused, or the consent check's failure.
enum class Access : std::uint8_t { allowed, refused, consent_failed };

// Keeps a failed consent check apart from a refusal, so a caller can pass on the reason or fold
// both into one denial. The failure pointer may be null and is written only for consent_failed.
Access local_access(const store::MailStore& store, const mail::AccountConfig& account,
                    std::string* failure) {
  auto may = account_may_reach_ai(store, account);
  if (!may) {
    if (failure) *failure = mail::format_mail_error(may.error());
    return Access::consent_failed;
  }
  return *may ? Access::allowed : Access::refused;
}

// CR and LF each become one space, so a header value stays on its line.
std::string one_line(std::string value) {
  // The replacement is one for one: a CR LF pair becomes two spaces, not one.
  std::ranges::replace(value, '\r', ' ');
  std::ranges::replace(value, '\n', ' ');
  return value;
}

// An absent member reads as empty text, so its header line is still written, with no value.
std::string text_member(const json::Value& object, std::string_view key) {
  return one_line(json::string_or(object, key, ""));
}

// Entries that are not strings are skipped without leaving a separator: ["a", 5, "b"] gives "a,
// b". Line breaks are replaced once, after the joining.
std::string joined_recipients(const json::Value& object) {
  std::string out;
  if (const json::Value* list = json::find_array(object, "recipients")) {
    for (const json::Value& r : *list) {
      if (!r.is_string()) continue;
      if (!out.empty()) out += ", ";
      out += r.get_ref<const std::string&>();
    }
  }
  return one_line(std::move(out));
}

// Gives a cached message the same shape as a stored local one: headers, an empty line, then the
// text. The body is read without a check, so the caller must first make sure that text_body is a
// string, as load_message does.
std::string synthesize_message(const json::Value& m) {
  std::string out;
  out += "From: " + text_member(m, "sender") + "\r\n";
  out += "To: " + joined_recipients(m) + "\r\n";
  out += "Subject: " + text_member(m, "subject") + "\r\n";
  out += "Date: " + text_member(m, "received_at") + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // The second CR LF is the empty line that ends the headers; what follows is body and keeps its
  // own line breaks.
  out += "Content-Type: text/plain; charset=UTF-8\r\n\r\n";
  out += m["text_body"].get_ref<const std::string&>();
  return out;
}

// Gathers the copies of a message that lie in different cache rows. The newest copy and a copy
// with a text body are kept apart, because a fresh list entry may lack the body that an older
// detail holds. The address is held by reference, so the account must outlive the collector.
struct CenterCollector {
  const std::string& email;
  std::map<std::string, json::Value, std::less<>> details;
  std::map<std::string, std::pair<std::string, json::Value>, std::less<>> newest;

  // An entry that does not fit is dropped without an error, so one odd entry does not fail the
  // whole load.
  void offer(const json::Value& m, const std::string& cached_at) {
    if (!m.is_object()) return;
    const json::Value* mailbox = json::find_member(m, "mailbox");
    if (!mailbox || !mailbox->is_string() || mailbox->get_ref<const std::string&>() != email) {
      return;
    }
    const json::Value* id_value = json::find_member(m, "id");
    if (!id_value || !id_value->is_string()) return;
    const std::string& id = id_value->get_ref<const std::string&>();
    // A colon in the id keeps the message out of the index, so a reference whose message id holds
    // one parses but finds nothing.
    if (id.empty() || id.find(':') != std::string::npos) return;
    if (const json::Value* body = json::find_member(m, "text_body"); body && body->is_string()) {
      details[id] = m;
    }
    auto it = newest.find(id);
    // The stamps are compared as text, which follows time only while they share one sortable form.
    // On equal stamps the later offer wins, since the held copy stays only when strictly greater.
    if (it == newest.end() || !(it->second.first > cached_at)) newest[id] = {cached_at, m};
  }
};

constexpr std::uint32_t kThreadLimitMax = 200;
constexpr std::size_t kCenterPreviewChars = 200;

// Every term, lower-cased, is a plain substring of the lower-cased text.
bool all_occur(const std::vector<std::string>& terms, const std::string& lowered) {
  // An empty list is met by every text, so a query field left empty does not narrow the search.
  // The caller must have lowered the text with the same function as the terms.
  return std::ranges::all_of(terms, [&](const std::string& term) {
    return lowered.find(text::ascii_lower(term)) != std::string::npos;
  });
}

}  // namespace

// Tests the prefix alone; whether the account part is empty or unknown is left to the lookups.
bool is_center_mailbox_id(std::string_view mailbox) {
  return mailbox.size() >= kCenterMailboxPrefix.size() && mailbox.starts_with(kCenterMailboxPrefix);
}

std::optional<CenterMessageRef> parse_center_message_ref(std::string_view reference) {
  if (!is_center_mailbox_id(reference)) return std::nullopt;
  std::string_view rest = reference.substr(kCenterMailboxPrefix.size());
  // The first colon after the prefix ends the account id and later ones belong to the message:
  // "center:a1:m:2" gives mailbox "center:a1" and message id "m:2".
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return std::nullopt;
  }
  return CenterMessageRef{std::string(reference.substr(0, kCenterMailboxPrefix.size() + colon)),
                          std::string(rest.substr(colon + 1))};
}

// Disabled and blocked accounts are already dropped by load_center_accounts, so they end in the
// same "unavailable" text as an unknown id. A list that cannot be read passes on its own error.
std::expected<center::Account, std::string> find_center_mailbox_account(
    const store::MailStore& store, std::string_view mailbox) {
  if (!is_center_mailbox_id(mailbox)) return std::unexpected(std::string(kMailboxUnavailable));
  auto accounts = center::load_center_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  const std::string_view id = mailbox.substr(kCenterMailboxPrefix.size());
  auto found =
      std::ranges::find_if(*accounts, [&](const center::Account& a) { return a.id == id; });
  if (found == accounts->end()) return std::unexpected(std::string(kMailboxUnavailable));
  return std::move(*found);
}

// An unknown id and a refused account share one text; only a failed listing or consent check
// passes on its own.
std::expected<std::string, std::string> check_local_account_ai_access(const store::MailStore& store,
                                                                      std::string_view account_id) {
  auto accounts = list_local_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto found = std::ranges::find_if(
      *accounts, [&](const mail::AccountConfig& a) { return a.id == account_id; });
  if (found == accounts->end()) return std::unexpected(std::string(kMailboxUnavailable));
  std::string failure;
  switch (local_access(store, *found, &failure)) {
    case Access::allowed:
      return std::string(account_id);
    case Access::consent_failed:
      return std::unexpected(std::move(failure));
    case Access::refused:
      break;
  }
  return std::unexpected(std::string(kMailboxUnavailable));
}

// For a center mailbox any failure, an unreadable account list included, becomes the general
// denial. For a local one a failed listing keeps its mapped error, while a failed consent check is
// denied like a refusal.
std::expected<void, AppError> check_ai_mailbox_scope(const store::MailStore& store,
                                                     std::string_view mailbox) {
  const AppError denied("AI_SCOPE_DENIED", kMailboxNotForAi);
  if (is_center_mailbox_id(mailbox)) {
    if (!find_center_mailbox_account(store, mailbox)) return std::unexpected(denied);
    return {};
  }
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(map_mail_error(accounts.error()));
  auto found = std::ranges::find_if(*accounts,
                                    [&](const mail::AccountConfig& a) { return a.id == mailbox; });
  if (found == accounts->end()) return std::unexpected(denied);
  const Access access = local_access(store, *found, nullptr);
  if (access == Access::consent_failed) return std::unexpected(denied);
  if (access == Access::allowed) return {};
  // Reached only after a refusal, so a Gmail account with access never gets the policy text, and a
  // failed consent check has already returned the general denial.
  if (mail::is_unsupported_gmail_account(*found)) {
    return std::unexpected(AppError("AI_GOOGLE_DATA_POLICY", kGmailAiPolicy));
  }
  return std::unexpected(denied);
}

std::expected<CenterMessageIndex, std::string> load_center_message_for_ai(
    const store::MailStore& store, std::string_view mailbox) {
  auto account = find_center_mailbox_account(store, mailbox);
  if (!account) return std::unexpected(std::move(account.error()));
  // The key part after the account id starts with a colon, so account "a1" does not pick up the
  // rows of "a12".
  const std::string prefix = "mail-center:data:" + account->id + ":cache:";
  auto rows = store::store_list_settings(store);
  if (!rows) return std::unexpected(mail::format_mail_error(rows.error()));
  CenterCollector collect{account->email, {}, {}};
  for (const auto& [key, value] : *rows) {
    if (!key.starts_with(prefix)) continue;
    auto cached = center::deserialize_cached(value);
    // Unlike an odd entry inside a row, a row that does not decode fails the whole load.
    if (!cached) return std::unexpected(std::move(cached.error().message));
    const json::Value& d = cached->data;
    // An items array counts as messages only beside a total member. One answer may feed both this
    // branch and the message branch below.
    if (d.is_object() && d.contains("total")) {
      if (const json::Value* items = json::find_array(d, "items")) {
        for (const json::Value& m : *items) collect.offer(m, cached->cachedAt);
      }
    }
    if (const json::Value* message = json::find_object(d, "message")) {
      collect.offer(*message, cached->cachedAt);
    }
  }
  CenterMessageIndex index;
  // The newest copy is the base, so state such as is_read comes from the latest answer. If a list
  // page stamped 2 says is_read true and a detail stamped 1 says false but has the body, the
  // result is read and has the body.
  for (auto& [id, entry] : collect.newest) {
    json::Value merged = std::move(entry.second);
    if (auto detail = collect.details.find(id); detail != collect.details.end()) {
      for (std::string_view key : {"text_body", "recipients", "cc", "reply_to"}) {
        // A member the detail lacks leaves the newest copy's own value in place.
        if (const json::Value* v = json::find_member(detail->second, key)) merged[key] = *v;
      }
    }
    index.emplace(id, std::move(merged));
  }
  return index;
}

// Gives back the id the source was made with, but only after the account has passed the check at
// this moment.
std::expected<std::string, std::string> AppMessageSource::resolve_account() const {
  if (is_center_mailbox_id(mailbox_)) {
    auto account = find_center_mailbox_account(store_, mailbox_);
    if (!account) return std::unexpected(std::move(account.error()));
    return mailbox_;
  }
  return check_local_account_ai_access(store_, mailbox_);
}

std::expected<std::vector<ai::ThreadEntry>, std::string> AppMessageSource::load_thread(
    const ai::ThreadQuery& query) const {
  return load_thread_messages(store_, mailbox_, query);
}

// Has three outcomes: the text, an empty optional when no copy is cached or stored, and an error
// for a refusal or failure. Access is settled before the reference is looked at.
std::expected<std::optional<std::string>, std::string> AppMessageSource::load_message(
    std::string_view reference) const {
  if (is_center_mailbox_id(mailbox_)) {
    if (auto resolved = resolve_account(); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    auto ref = parse_center_message_ref(reference);
    // A local message id does not parse as a center reference, so it is refused just like a
    // reference into another mailbox.
    if (!ref || ref->mailbox != mailbox_) return std::unexpected(std::string(kCrossMailboxDenied));
    auto index = load_center_message_for_ai(store_, mailbox_);
    if (!index) return std::unexpected(std::move(index.error()));
    auto found = index->find(ref->message_id);
    if (found == index->end()) return std::nullopt;
    const json::Value* body = json::find_member(found->second, "text_body");
    // A message that is cached without its body is an error, not an empty optional, so that the
    // user learns to open it first.
    if (!body || !body->is_string()) return std::unexpected(std::string(kCenterBodyMissing));
    return synthesize_message(found->second);
  }
  if (auto allowed = check_local_account_ai_access(store_, mailbox_); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const std::vector<std::string> ids = {std::string(reference)};
  auto envelopes = store::store_get_envelopes_by_ids(store_, ids);
  if (!envelopes) return std::unexpected(mail::format_mail_error(envelopes.error()));
  // This also holds for an empty result, so an unknown id gets the same answer as a message of
  // another account.
  if (std::ranges::none_of(
          *envelopes, [&](const mail::MessageEnvelope& e) { return e.accountId == mailbox_; })) {
    return std::unexpected(std::string(kCrossMailboxDenied));
  }
  // The raw read takes only the message id, so the envelope check above must come first to tie the
  // message to this mailbox.
  auto raw = store::store_get_message_raw(store_, reference);
  if (!raw) return std::unexpected(mail::format_mail_error(raw.error()));
  if (!*raw) return std::nullopt;
  return std::string((*raw)->begin(), (*raw)->end());
}

std::expected<std::vector<ai::ThreadEntry>, std::string> load_thread_messages(
    const store::MailStore& store, std::string_view mailbox, const ai::ThreadQuery& query) {
  const bool center = is_center_mailbox_id(mailbox);
  if (center) {
    if (auto account = find_center_mailbox_account(store, mailbox); !account) {
      return std::unexpected(std::move(account.error()));
    }
  } else if (auto allowed = check_local_account_ai_access(store, mailbox); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // A query that names no mailbox means this one; naming another is an error rather than an empty
  // result.
  if (query.mailbox_id && *query.mailbox_id != mailbox) {
    return std::unexpected(std::string(kCrossMailboxQueryDenied));
  }
  // A limit of 0 becomes 1, and 500 becomes 200.
  const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit, 1, kThreadLimitMax);
  std::vector<ai::ThreadEntry> out;
  if (!center) {
    store::MessageSearchFilter filter;
    filter.terms = query.terms;
    filter.from_terms = query.senders;
    filter.recipients = query.recipients;
    filter.subject_terms = query.subjects;
    filter.has_attachments = query.attachments_only;
    auto rows = store::store_search_messages(store, filter, std::string(mailbox), limit);
    if (!rows) return std::unexpected(mail::format_mail_error(rows.error()));
    for (mail::MessageEnvelope& e : *rows) {
      // The values are matched to the entry's fields by position, so a change in the order of
      // ThreadEntry's fields must be followed here.
      out.push_back({std::move(e.id), std::move(e.accountId), std::move(e.subject),
                     std::move(e.fromName), std::move(e.fromAddr), std::move(e.preview),
                     std::move(e.date), !e.flags.seen});
    }
    return out;
  }
  // Refused rather than ignored, since without the filter messages lacking attachments would count
  // as matches.
  if (query.attachments_only) return std::unexpected(std::string(kCenterAttachmentSearch));
  auto index = load_center_message_for_ai(store, mailbox);
  if (!index) return std::unexpected(std::move(index.error()));
  for (const auto& [key, m] : *index) {
    const std::string subject = json::string_or(m, "subject", "");
    const std::string sender = json::string_or(m, "sender", "");
    const std::string body = json::string_or(m, "text_body", "");
    const json::Value* listed = json::find_member(m, "recipients");
    // Recipients are searched as the JSON text of the member, quotes and brackets included.
    const std::string recipients = listed ? json::write_ordered(*listed) : std::string("null");
    // Free terms may match in different fields: subject "Invoice" and sender "Ann" together meet
    // the terms "invoice" and "ann". The other three lists are each held to their own field.
    const std::string haystack =
        text::ascii_lower(subject + " " + sender + " " + recipients + " " + body);
    if (!all_occur(query.terms, haystack) || !all_occur(query.senders, text::ascii_lower(sender)) ||
        !all_occur(query.recipients, text::ascii_lower(recipients)) ||
        !all_occur(query.subjects, text::ascii_lower(subject))) {
      continue;
    }
    ai::ThreadEntry entry;
    // Builds the reference that parse_center_message_ref takes apart, so the entry's id can be
    // handed to load_message.
    entry.id = std::string(mailbox) + ":" + key;
    entry.mailbox_id = std::string(mailbox);
    entry.subject = subject;
    entry.from_addr = sender;
    entry.preview = std::string(text::take_chars(body, kCenterPreviewChars));
    if (const json::Value* at = json::find_member(m, "received_at"); at && at->is_string()) {
      entry.received_at = at->get<std::string>();
    }
    const json::Value* read = json::find_member(m, "is_read");
    // Unread needs an explicit false; a missing or non-boolean is_read counts as read.
    entry.unread = read && read->is_boolean() && !read->get<bool>();
    out.push_back(std::move(entry));
  }
  // Dates are compared as text. Ids are unique within the index, so the last test leaves no ties
  // and the order is the same on every run.
  std::ranges::sort(out, [](const ai::ThreadEntry& a, const ai::ThreadEntry& b) {
    if (a.received_at.has_value() != b.received_at.has_value()) return a.received_at.has_value();
    if (a.received_at && *a.received_at != *b.received_at) return *a.received_at > *b.received_at;
    return a.id > b.id;
  });
  // The cut comes after the sort because the index runs in id order; cutting earlier would keep
  // the lowest ids instead of the newest messages.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// A center reference goes through the full load with its access check. A local one is only looked
// up by envelope, with no access check; load_ai_message_in_scope adds that.
std::expected<std::string, std::string> load_ai_message_by_ref(const store::MailStore& store,
                                                               std::string_view reference) {
  if (auto ref = parse_center_message_ref(reference)) {
    AppMessageSource source(ref->mailbox, store);
    auto message = source.load_message(reference);
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) return std::unexpected(std::string(kMessageBodyNotSynchronized));
    // The source holds its own copy of the mailbox id, so this one can be moved out.
    return std::move(ref->mailbox);
  }
  const std::vector<std::string> ids = {std::string(reference)};
  auto envelopes = store::store_get_envelopes_by_ids(store, ids);
  if (!envelopes) return std::unexpected(mail::format_mail_error(envelopes.error()));
  if (envelopes->empty()) return std::unexpected(std::string(kMessageUnavailable));
  return std::move(envelopes->front().accountId);
}

std::expected<std::string, AppError> load_ai_message_in_scope(const store::MailStore& store,
                                                              std::string_view reference) {
  auto mailbox = load_ai_message_by_ref(store, reference);
  // Every lookup error gives way to one text, while errors of the scope check below pass through,
  // so the Gmail policy text still reaches the caller.
  if (!mailbox) return std::unexpected(AppError("AI_SCOPE_DENIED", kMessageSourceUnavailable));
  if (auto scope = check_ai_mailbox_scope(store, *mailbox); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  return std::move(*mailbox);
}

// Rebuilds the full reference and lets load_message judge it. A message cached without its body is
// therefore an error here, not false.
std::expected<bool, std::string> load_center_message_available(const store::MailStore& store,
                                                               std::string_view account_id,
                                                               std::string_view message_id) {
  const std::string mailbox = std::string(kCenterMailboxPrefix) + std::string(account_id);
  AppMessageSource source(mailbox, store);
  auto message = source.load_message(mailbox + ":" + std::string(message_id));
  if (!message) return std::unexpected(std::move(message.error()));
  return message->has_value();
}

}  // namespace kiv::app
