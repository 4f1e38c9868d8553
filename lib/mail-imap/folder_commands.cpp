/*
 * Turns questions about folders into tagged commands and the server's untagged answers into plain
 * values. The command functions pass their arguments through a CommandBuilder, so a refused
 * argument comes back as an ImapError before anything is sent. The folds walk the untagged
 * responses of one command, pick the relevant ones by name or response code and leave the parsing
 * to the typed readers. Nothing is kept between calls, so the caller has to pair each command with
 * its own answer. A value the server did not report comes out as nullopt or 0 and is no error.
 */
#include "mail-imap/folder_commands.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-imap/response_data.h"
#include "mail-imap/utf7.h"

namespace kiv::imap {
namespace {

using mail::SpecialUse;

// The words must be lower case, because they are searched for in text that was lower-cased first.
struct Word {
  std::string_view word;
  SpecialUse use;
};

// Row order settles conflicts: a folder with both \Junk and \Trash becomes trash, whichever
// attribute the server lists first.
constexpr Word kAttributeWords[] = {
    {"sent", SpecialUse::sent},       {"draft", SpecialUse::drafts}, {"trash", SpecialUse::trash},
    {"deleted", SpecialUse::trash},   {"junk", SpecialUse::junk},    {"spam", SpecialUse::junk},
    {"archive", SpecialUse::archive},
};

// "垃圾邮件" (junk mail) before "垃圾" (rubbish): the longer word decides first.
constexpr Word kNameWords[] = {
    {"sent", SpecialUse::sent},     {"已发送", SpecialUse::sent},
    {"发件箱", SpecialUse::sent},   {"draft", SpecialUse::drafts},
    {"草稿", SpecialUse::drafts},   {"trash", SpecialUse::trash},
    {"deleted", SpecialUse::trash}, {"垃圾邮件", SpecialUse::junk},
    {"垃圾", SpecialUse::trash},    {"junk", SpecialUse::junk},
    {"spam", SpecialUse::junk},     {"archive", SpecialUse::archive},
    {"归档", SpecialUse::archive},
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A number past 32 bits counts as not reported. A bare cast would turn 4294967296 into 0, which
// reads like a real value.
std::optional<uint32_t> number32(const std::optional<uint64_t>& n) {
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

std::expected<Command, ImapError> list_all_command(std::string tag) {
  return CommandBuilder(std::move(tag), "LIST").quoted_or_literal("").raw("*").finish();
}

std::optional<mail::SpecialUse> special_use_from_attributes(
    const std::vector<std::string>& attributes) {
  std::vector<std::string> lowered;
  for (const auto& a : attributes) lowered.push_back(text::ascii_lower(a));
  // Words outside, attributes inside: this nesting is what makes the table order win over the
  // attribute order.
  for (const Word& w : kAttributeWords) {
    for (const auto& a : lowered)
      if (contains(a, w.word)) return w.use;
  }
  return std::nullopt;
}

std::optional<mail::SpecialUse> guess_special_use_from_name(std::string_view name) {
  std::string lower = mail::text::unicode_lower(name);
  // Compared whole, since a substring test would also claim names such as "Inbox archive", which
  // goes on to the table and becomes archive.
  if (lower == "inbox" || lower == "收件箱") return SpecialUse::inbox;
  for (const Word& w : kNameWords)
    if (contains(lower, w.word)) return w.use;
  return std::nullopt;
}

std::expected<std::vector<mail::FolderInfo>, ImapError> folders_of_list(
    std::string_view account_id, const std::vector<Response>& untagged) {
  std::vector<mail::FolderInfo> out;
  for (const Response& r : untagged) {
    if (r.name != "LIST") continue;
    auto entry = list_entry_of(r);
    // One unreadable LIST entry fails the whole listing, so a caller never takes a partial list
    // for the complete one.
    if (!entry) return std::unexpected(entry.error());
    mail::FolderInfo folder;
    folder.id = std::string(account_id) + ":" + entry->name;
    folder.accountId = std::string(account_id);
    folder.name = decode_modified_utf7(entry->name);
    folder.path = entry->name;
    // The name is not consulted here. Without a telling attribute the role stays empty, and
    // guess_special_use_from_name is left to the caller.
    folder.specialUse = special_use_from_attributes(entry->attributes);
    // Servers differ in the case of \Noselect, hence the lower-casing. A folder without attributes
    // counts as subscribed.
    folder.subscribed = std::none_of(
        entry->attributes.begin(), entry->attributes.end(),
        [](const std::string& a) { return contains(text::ascii_lower(a), "noselect"); });
    out.push_back(std::move(folder));
  }
  return out;
}

std::expected<Command, ImapError> select_command(std::string tag, std::string_view path,
                                                 bool condstore) {
  CommandBuilder command(std::move(tag), "SELECT");
  command.mailbox(path);
  if (condstore) command.raw("(CONDSTORE)");
  return command.finish();
}

// Later responses overwrite earlier ones: EXISTS 3 followed by EXISTS 5 gives 5. Codes are read
// from a response of any name.
SelectedMailbox selected_mailbox_of(const std::vector<Response>& untagged) {
  SelectedMailbox out;
  for (const Response& r : untagged) {
    if (r.number && r.name == "EXISTS") out.exists = *r.number;
    if (r.code) {
      if (auto v = uid_validity_of(*r.code)) out.uid_validity = *v;
      if (auto m = highest_modseq_of(*r.code)) out.highest_modseq = *m;
    }
  }
  return out;
}

std::expected<Command, ImapError> status_command(std::string tag, std::string_view path) {
  return CommandBuilder(std::move(tag), "STATUS")
      .mailbox(path)
      .raw("(UIDVALIDITY UIDNEXT)")
      .finish();
}

std::expected<StatusNumbers, ImapError> status_numbers_of(const std::vector<Response>& untagged) {
  for (const Response& r : untagged) {
    if (r.name != "STATUS") continue;
    auto entry = status_entry_of(r);
    if (!entry) return std::unexpected(entry.error());
    return StatusNumbers{number32(entry->item("UIDVALIDITY")), number32(entry->item("UIDNEXT"))};
  }
  // No STATUS response at all is not an error; both numbers stay empty and folder_uid_validity
  // falls back to SELECT.
  return StatusNumbers{};
}

std::expected<Command, ImapError> uid_search_all_command(std::string tag) {
  return CommandBuilder(std::move(tag), "UID SEARCH").raw("ALL").finish();
}

std::expected<uint32_t, ImapError> highest_searched_uid(const std::vector<Response>& untagged) {
  // UIDs start at 1, so 0 can stand for "none". The numbers need not be sorted or come in one
  // response.
  uint32_t highest = 0;
  for (const Response& r : untagged) {
    if (r.name != "SEARCH") continue;
    auto numbers = search_numbers_of(r);
    if (!numbers) return std::unexpected(numbers.error());
    for (uint32_t n : *numbers) highest = std::max(highest, n);
  }
  return highest;
}

uint32_t folder_uid_validity(const SelectedMailbox& selected, const StatusNumbers& status) {
  if (status.uid_validity) return *status.uid_validity;
  return selected.uid_validity.value_or(0);
}

// UIDNEXT 101 gives 100. That is an upper bound, as the message with UID 100 may already be gone.
uint32_t highest_uid_below(uint32_t uid_next) { return uid_next == 0 ? 0 : uid_next - 1; }

std::expected<Command, ImapError> create_command(std::string tag, std::string_view name) {
  return CommandBuilder(std::move(tag), "CREATE").mailbox(name).finish();
}

std::expected<Command, ImapError> capability_command(std::string tag) {
  return CommandBuilder(std::move(tag), "CAPABILITY").finish();
}

// Atoms of several CAPABILITY responses are joined and duplicates kept, which does no harm to the
// lookup in announces.
std::vector<std::string> capability_atoms_of(const std::vector<Response>& untagged) {
  std::vector<std::string> out;
  for (const Response& r : untagged) {
    if (r.name != "CAPABILITY") continue;
    auto caps = capabilities_of(r);
    out.insert(out.end(), caps.begin(), caps.end());
  }
  return out;
}

bool announces(const std::vector<std::string>& capabilities, std::string_view atom) {
  return std::find(capabilities.begin(), capabilities.end(), atom) != capabilities.end();
}

}  // namespace kiv::imap
