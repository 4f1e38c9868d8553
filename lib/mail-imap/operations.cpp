#include "mail-imap/operations.h"

#include <algorithm>
#include <span>
#include <utility>

#include "mail-imap/backend.h"
#include "mail-imap/classify.h"
#include "mail-imap/response_data.h"
#include "mail-imap/sent_lookup.h"

namespace kiv::imap {
namespace {

using mail::MailError;
using Clock = std::chrono::steady_clock;

std::unexpected<MailError> failed(ClientError error) {
  return std::unexpected(classify_imap_error(std::move(error)));
}

std::unexpected<MailError> failed(const ImapError& error) {
  return failed(ClientError::from_imap(error));
}

// Builds a command with the session's next tag and runs it to its tagged OK.
template <class Build>
std::expected<CommandResult, MailError> run(ImapSession& session, Build build) {
  auto command = build(session.next_tag());
  if (!command) return failed(command.error());
  auto done = session.run(*command);
  if (!done) return failed(std::move(done.error()));
  return std::move(*done);
}

std::expected<SelectedMailbox, MailError> select(ImapSession& session, std::string_view path,
                                                 bool condstore = false) {
  session.set_selection(std::nullopt);
  auto done = run(session,
                  [&](std::string tag) { return select_command(std::move(tag), path, condstore); });
  if (!done) return std::unexpected(done.error());
  SelectedMailbox selected = selected_mailbox_of(done->untagged);
  if (selected.uid_validity)
    session.set_selection(ImapSession::Selection{std::string(path), *selected.uid_validity});
  return selected;
}

std::expected<std::vector<std::string>, MailError> capabilities(ImapSession& session) {
  auto done = run(session, [](std::string tag) { return capability_command(std::move(tag)); });
  if (!done) return std::unexpected(done.error());
  return capability_atoms_of(done->untagged);
}

ClientError unexpected_response() {
  return ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}};
}

// The identity check of flag writes and expunges: none for an unknown (0)
// UIDVALIDITY, else the server's must be the same.
std::expected<void, MailError> write_changes(ImapSession& session, const mail::FolderInfo& folder,
                                             const std::vector<uint32_t>& uids,
                                             const FlagChange& change) {
  auto selected = select(session, folder.path);
  if (!selected) return std::unexpected(selected.error());
  if (folder.uidValidity != 0 && selected->uid_validity != folder.uidValidity)
    return std::unexpected(MailError::protocol(std::string(kIdentityChangedBeforeWrite)));
  std::string set = format_uid_set(uids);
  std::vector<Response> reported;
  for (bool add : {true, false}) {
    const auto& flags = add ? change.add : change.remove;
    if (flags.empty()) continue;
    auto done = run(session, [&](std::string tag) {
      return uid_store_command(std::move(tag), set, add, flags);
    });
    if (!done) return std::unexpected(done.error());
    for (auto& r : done->untagged) reported.push_back(std::move(r));
  }
  if (uids.empty() || reports_any_uid(reported, uids)) return {};
  // A server may stay silent about messages whose flags did not change;
  // only a message that is gone is missing from a plain UID FETCH too.
  auto check =
      run(session, [&](std::string tag) { return uid_fetch_uid_command(std::move(tag), set); });
  if (!check) return std::unexpected(check.error());
  if (!reports_any_uid(check->untagged, uids))
    return std::unexpected(MailError::not_found(std::string(kMessageGone)));
  return {};
}

}  // namespace

std::expected<std::vector<mail::FolderInfo>, MailError> list_folders(ImapSession& session,
                                                                     std::string_view account_id) {
  auto done = run(session, [](std::string tag) { return list_all_command(std::move(tag)); });
  if (!done) return std::unexpected(done.error());
  auto folders = folders_of_list(account_id, done->untagged);
  if (!folders) return failed(folders.error());
  return std::move(*folders);
}

std::expected<FolderStatus, MailError> read_folder_status(ImapSession& session,
                                                          std::string_view path) {
  // Only a server that announced CONDSTORE at login is asked for its
  // HIGHESTMODSEQ; the others get the plain SELECT.
  const bool condstore = has_capability(session.login_capabilities(), "CONDSTORE");
  auto selected = select(session, path, condstore);
  if (!selected) return std::unexpected(selected.error());
  auto status = run(session, [&](std::string tag) { return status_command(std::move(tag), path); });
  if (!status) return std::unexpected(status.error());
  auto numbers = status_numbers_of(status->untagged);
  if (!numbers) return failed(numbers.error());
  FolderStatus out;
  out.uid_validity = folder_uid_validity(*selected, *numbers);
  if (condstore) out.highest_modseq = selected->highest_modseq.value_or(0);
  if (numbers->uid_next) {
    out.highest_uid = highest_uid_below(*numbers->uid_next);
    return out;
  }
  auto search =
      run(session, [](std::string tag) { return uid_search_all_command(std::move(tag)); });
  if (!search) return std::unexpected(search.error());
  auto highest = highest_searched_uid(search->untagged);
  if (!highest) return failed(highest.error());
  out.highest_uid = *highest;
  return out;
}

std::expected<void, MailError> create_mailbox(ImapSession& session, std::string_view name) {
  auto done = run(session, [&](std::string tag) { return create_command(std::move(tag), name); });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<IdleOutcome, MailError> idle_wait(ImapSession& session, std::string_view path,
                                                IdleLimits limits) {
  auto selected = select(session, path);
  if (!selected) return std::unexpected(selected.error());
  auto caps = capabilities(session);
  if (!caps) return std::unexpected(caps.error());
  if (!announces(*caps, "IDLE")) return IdleOutcome::Unsupported;

  std::string tag = session.next_tag();
  auto command = idle_command(tag);
  if (!command) return failed(command.error());
  if (auto sent = session.send(command->chunks[0]); !sent) return failed(std::move(sent.error()));

  // Until the continuation: untagged data is already a change (the server
  // may report one before it starts idling); a tagged answer refuses IDLE.
  bool changed = false;
  while (true) {
    auto r = session.read_response();
    if (!r) return failed(std::move(r.error()));
    if (r->kind == ResponseKind::continuation) break;
    if (r->kind == ResponseKind::untagged) {
      changed = changed || !is_idle_keep_alive(*r);
      continue;
    }
    if (r->tag != tag) {
      session.break_with(unexpected_response());
      return failed(unexpected_response());
    }
    // A tagged OK without a continuation ended an IDLE that never began.
    if (r->status == "OK") return failed(unexpected_response());
    return failed(refused_by_server(*r));
  }

  IdleOutcome outcome = IdleOutcome::MailboxChanged;
  std::optional<ClientError> failure;
  bool ended_by_server = false;
  const auto deadline = Clock::now() + limits.cap;
  // The wait is bounded by the cap; the reads within it get the cap and a
  // command's time, so the cap, not the read, ends a quiet wait.
  session.begin_command(limits.cap + session.command_limits().base_time);
  while (!changed) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      outcome = IdleOutcome::TimedOut;
      break;
    }
    // Wait on the stream, not in a read: a read that runs out of time
    // breaks the session, while the end of a quiet wait must leave it usable.
    // The stream's wait also sees what TLS has decrypted but not handed out.
    if (session.buffered() == 0) {
      auto ready = session.stream().wait_readable(left);
      if (!ready) {
        failure = ClientError::from_io(std::move(ready.error()));
        break;
      }
      if (!*ready) continue;  // the deadline check above ends the wait
    }
    auto r = session.read_response();
    if (!r) {
      failure = std::move(r.error());
      break;
    }
    if (is_idle_keep_alive(*r)) continue;
    ended_by_server = r->kind == ResponseKind::tagged && r->tag == tag;
    break;
  }

  if (!session.broken() && !ended_by_server) {
    // Failures here do not change the outcome. The answer to DONE is an
    // exchange of its own, bounded afresh.
    session.begin_command();
    if (session.send(kIdleDone)) (void)session.finish(tag);
  }
  if (failure) return failed(std::move(*failure));
  return outcome;
}

namespace {

// The pass read the folder's status on this session just before and left
// it selected with this UIDVALIDITY; a second SELECT, the server's costly
// step here (it opens the whole mailbox again), would prove nothing new.
std::expected<void, MailError> hold_selected(ImapSession& session, const mail::FolderInfo& folder,
                                             std::string_view identity_changed) {
  const auto& held = session.selection();
  if (folder.uidValidity != 0 && held && held->path == folder.path &&
      held->uid_validity == folder.uidValidity)
    return {};
  auto selected = select(session, folder.path);
  if (!selected) return std::unexpected(selected.error());
  if (folder.uidValidity == 0 || selected->uid_validity != folder.uidValidity)
    return std::unexpected(MailError::protocol(std::string(identity_changed)));
  return {};
}

// A fetch's selection: a plain SELECT for an unknown identity, else the
// held selection or a checked SELECT.
std::expected<void, MailError> select_for_fetch(ImapSession& session,
                                                const mail::FolderInfo& folder) {
  if (folder.uidValidity != 0) return hold_selected(session, folder, kIdentityChangedBeforeFetch);
  auto selected = select(session, folder.path);
  if (!selected) return std::unexpected(selected.error());
  return {};
}

// One flag FETCH, its answer folded as it arrives.
std::expected<std::vector<UidFlags>, MailError> run_flag_fetch(ImapSession& session,
                                                               const Command& command,
                                                               std::span<const uint32_t> asked) {
  UidFlagsFold fold(asked);
  auto done = session.run_each(command, [&fold](Response&& r) -> std::expected<void, ClientError> {
    if (auto added = fold.add(r); !added)
      return std::unexpected(ClientError::from_imap(added.error()));
    return {};
  });
  if (!done) return failed(std::move(done.error()));
  return fold.take();
}

}  // namespace

std::expected<std::optional<ChangedFlags>, MailError> read_changed_flags(
    ImapSession& session, const mail::FolderInfo& folder, const std::vector<uint32_t>& uids,
    uint64_t since_modseq) {
  const auto& caps = session.login_capabilities();
  if (since_modseq == 0 || !has_capability(caps, "CONDSTORE") || !has_capability(caps, "ESEARCH"))
    return std::nullopt;
  if (auto held = hold_selected(session, folder, kIdentityChangedBeforeRefresh); !held)
    return std::unexpected(held.error());
  std::vector<uint32_t> asked = uids;
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  ChangedFlags out;
  {
    std::string tag = session.next_tag();
    auto command = uid_fetch_flags_changed_since_command(tag, since_modseq);
    if (!command) return failed(command.error());
    // Every message may have changed: the answer gets a fetch's room, and
    // only the flags of stored UIDs are kept from it.
    session.allow_message_bytes();
    auto changed = run_flag_fetch(session, *command, asked);
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.changed = std::move(*changed);
  }
  std::string tag = session.next_tag();
  auto command = uid_search_all_set_command(tag);
  if (!command) return failed(command.error());
  std::optional<UidRanges> all;
  auto done = session.run_each(*command, [&](Response&& r) -> std::expected<void, ClientError> {
    auto ranges = esearch_all_of(r, tag);
    if (!ranges) return std::unexpected(ClientError::from_imap(ranges.error()));
    if (*ranges) all = std::move(**ranges);
    return {};
  });
  if (!done) return failed(std::move(done.error()));
  // A server that announced ESEARCH but answered without it proves nothing.
  if (!all) return std::nullopt;
  // Only the stored UIDs are looked up in the server's set, never the set
  // spelled out: it may name far more UIDs than the folder holds (1:4294967295
  // is a valid answer), which must not cost memory by its size.
  std::sort(all->begin(), all->end());
  size_t next_range = 0;
  uint32_t covered_to = 0;  // the highest UID of the ranges starting at or below
  for (uint32_t uid : asked) {
    for (; next_range < all->size() && (*all)[next_range].first <= uid; ++next_range)
      covered_to = std::max(covered_to, (*all)[next_range].second);
    if (uid == 0 || covered_to < uid) out.vanished.push_back(uid);
  }
  return out;
}

std::expected<std::vector<UidFlags>, MailError> read_flags(ImapSession& session,
                                                           const mail::FolderInfo& folder,
                                                           const std::vector<uint32_t>& uids) {
  if (auto held = hold_selected(session, folder, kIdentityChangedBeforeRefresh); !held)
    return std::unexpected(held.error());
  std::vector<uint32_t> asked = uids;
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  // At most one SELECT for the whole list, then runs of UIDs: a whole folder costs a
  // few commands, each line and answer bounded by the UIDs it covers.
  std::vector<UidFlags> out;
  std::span<const uint32_t> rest(asked);
  while (!rest.empty()) {
    auto part = rest.first(std::min(rest.size(), kFlagRefreshUidsPerCommand));
    rest = rest.subspan(part.size());
    std::string tag = session.next_tag();
    auto command = uid_fetch_flags_command(tag, format_uid_ranges(part));
    if (!command) return failed(command.error());
    auto flags = run_flag_fetch(session, *command, part);
    if (!flags) return std::unexpected(std::move(flags.error()));
    if (out.empty())
      out = std::move(*flags);
    else
      out.insert(out.end(), flags->begin(), flags->end());
  }
  return out;
}

std::expected<void, MailError> write_flags(ImapSession& session, const mail::FolderInfo& folder,
                                           const std::vector<uint32_t>& uids,
                                           const mail::MessageFlags& flags) {
  return write_changes(session, folder, uids, flag_change_for(flags));
}

std::expected<void, MailError> expunge_messages(ImapSession& session,
                                                const mail::FolderInfo& folder,
                                                const std::vector<uint32_t>& uids) {
  if (auto marked = write_changes(session, folder, uids, FlagChange{{"\\Deleted"}, {}}); !marked)
    return marked;
  auto caps = capabilities(session);
  if (!caps) return std::unexpected(caps.error());
  std::string set = format_uid_set(uids);
  // Plain EXPUNGE removes every message marked \Deleted, also other
  // clients' marks; it is used only where UID EXPUNGE is not available.
  auto done =
      announces(*caps, "UIDPLUS")
          ? run(session, [&](std::string tag) { return uid_expunge_command(std::move(tag), set); })
          : run(session, [](std::string tag) { return expunge_command(std::move(tag)); });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::vector<FetchedMessage>, MailError> fetch_window(ImapSession& session,
                                                                   const mail::FolderInfo& folder,
                                                                   uint32_t first_uid,
                                                                   uint32_t last_uid) {
  if (auto selected = select_for_fetch(session, folder); !selected)
    return std::unexpected(selected.error());
  std::string tag = session.next_tag();
  session.allow_message_bytes();
  auto command = fetch_window_command(tag, first_uid, last_uid);
  if (!command) return failed(command.error());
  // Each message is taken out of its response as it arrives, so the window
  // is held once, and a UID sent again is not held at all.
  FetchedMessages fold;
  auto done = session.run_each(*command, [&fold](Response&& r) -> std::expected<void, ClientError> {
    if (auto added = fold.add(std::move(r)); !added)
      return std::unexpected(ClientError::from_imap(added.error()));
    return {};
  });
  if (!done) return failed(std::move(done.error()));
  return fold.take();
}

std::expected<std::vector<MessageSize>, MailError> read_message_sizes(
    ImapSession& session, const mail::FolderInfo& folder, uint32_t first_uid, uint32_t last_uid) {
  if (auto selected = select_for_fetch(session, folder); !selected)
    return std::unexpected(selected.error());
  std::string tag = session.next_tag();
  auto command = fetch_sizes_command(tag, first_uid, last_uid);
  if (!command) return failed(command.error());
  MessageSizes fold;
  auto done = session.run_each(*command, [&fold](Response&& r) -> std::expected<void, ClientError> {
    if (auto added = fold.add(r); !added)
      return std::unexpected(ClientError::from_imap(added.error()));
    return {};
  });
  if (!done) return failed(std::move(done.error()));
  return fold.take();
}

std::expected<void, MailError> move_messages(ImapSession& session, const mail::FolderInfo& source,
                                             const mail::FolderInfo& destination,
                                             const std::vector<uint32_t>& uids) {
  if (auto checked = check_move_request(source, destination, uids); !checked) return checked;
  auto caps = capabilities(session);
  if (!caps) return std::unexpected(caps.error());
  auto method = choose_move_method(*caps);
  if (!method) return std::unexpected(method.error());
  auto selected = select(session, source.path);
  if (!selected) return std::unexpected(selected.error());
  if (source.uidValidity == 0 || selected->uid_validity != source.uidValidity)
    return std::unexpected(MailError::protocol(std::string(kIdentityChangedBeforeMove)));
  std::string set = format_uid_set(uids);
  const std::string& to = destination.path;
  if (*method == MoveMethod::move) {
    auto moved =
        run(session, [&](std::string tag) { return uid_move_command(std::move(tag), set, to); });
    if (!moved) return std::unexpected(moved.error());
    return {};
  }
  auto copied =
      run(session, [&](std::string tag) { return uid_copy_command(std::move(tag), set, to); });
  if (!copied) return std::unexpected(copied.error());
  auto marked =
      run(session, [&](std::string tag) { return mark_deleted_command(std::move(tag), set); });
  if (!marked) return std::unexpected(marked.error());
  auto expunged =
      run(session, [&](std::string tag) { return uid_expunge_command(std::move(tag), set); });
  if (!expunged) return std::unexpected(expunged.error());
  return {};
}

std::expected<std::optional<uint32_t>, MailError> find_sent_message(ImapSession& session,
                                                                    std::string_view path,
                                                                    std::string_view delivery_id) {
  auto selected = select(session, path);
  if (!selected) return std::unexpected(selected.error());
  uint32_t exists = selected->exists.value_or(0);
  if (exists == 0) return std::nullopt;
  auto done =
      run(session, [&](std::string tag) { return sent_lookup_command(std::move(tag), exists); });
  if (!done) return std::unexpected(done.error());
  return find_delivery(done->untagged, delivery_id);
}

std::expected<void, MailError> append_message(ImapSession& session, std::string_view path,
                                              std::string_view message) {
  std::string tag = session.next_tag();
  auto command = append_command(tag, path, message);
  if (!command) return failed(command.error());
  if (auto sent = session.send(command->chunks[0]); !sent) return failed(std::move(sent.error()));
  while (true) {
    auto r = session.read_response();
    if (!r) return failed(std::move(r.error()));
    if (r->kind == ResponseKind::continuation) break;
    // Some servers report mailbox data before they ask for the literal.
    if (r->kind == ResponseKind::untagged) continue;
    // The refusal's own text says why (no such mailbox, over quota).
    if (r->tag == tag) {
      return failed(ClientError{ClientError::Kind::append, refused_by_server(*r).display(), {}});
    }
    session.break_with(unexpected_response());
    return failed(unexpected_response());
  }
  // A literal cut short leaves the server waiting for the rest: the failed
  // write has marked the session broken, so nothing more is sent on it.
  if (auto sent = session.send(command->chunks[1]); !sent) return failed(std::move(sent.error()));
  auto done = session.finish(tag);
  if (!done) return failed(std::move(done.error()));
  return {};
}

}  // namespace kiv::imap
