/*
 * Holds what the mailbox tools share: loading and parsing a named message, listing entries as
 * lines, and wrapping text for the model. build_thread_context chains them, from the named message
 * to its normalised subject, a search for it and the wrapped lines. ChatToolsMessageSource sits
 * between the tools and the real source and notes references in a ReadMessageIds, whose mutex
 * guards the list.
 */
#include "mail-ai/chat/tools/thread_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "mail-ai/assist/text.h"
#include "mail-core/content/mime.h"
#include "mail-core/mail_error.h"

namespace kiv::ai {

std::vector<std::string> format_message_lines(const std::vector<ThreadEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const ThreadEntry& e : entries) {
    // Both views point into the entry or a literal, so nothing is copied before the format call.
    // An entry without a date gives, for example, "[m7] - | Ann | Invoice | Hello".
    const std::string_view date = e.received_at ? std::string_view(*e.received_at) : "-";
    const std::string_view sender = e.from_name.empty() ? e.from_addr : e.from_name;
    lines.push_back(fmt::format("[{}] {} | {} | {} | {}", e.id, date, sender, e.subject,
                                text::take_chars(e.preview, kPreviewChars)));
  }
  return lines;
}

std::string wrap_tool_result(std::string_view tool, std::string_view text) {
  std::string out = "<tool_result tool=\"";
  out += tool;
  out += "\">\n";
  // Only the text is neutralised, and before the closing tag is added; run over the whole result,
  // this would break the wrapper's own tags. The tool name goes in as given, so callers pass fixed
  // names.
  out += neutralize_prompt_tags(text);
  out += "\n</tool_result>";
  return out;
}

std::expected<mail::ParsedMessage, AiError> load_parsed_message(const AiMessageSource& source,
                                                                std::string_view message_id) {
  auto loaded = source.load_message(message_id);
  if (!loaded) return std::unexpected(ai_error_new("AI_UNAVAILABLE", loaded.error()));
  // The lookup worked but holds no message; this must be ruled out before the double dereference
  // below.
  if (!*loaded) return std::unexpected(ai_error_new("NOT_FOUND", kMessageMissing));
  auto parsed = mail::parse_message_summary(**loaded);
  if (!parsed) {
    return std::unexpected(ai_error_new(
        "PARSE", mail::format_mail_error(mail::MailError::parse(parsed.error().detail))));
  }
  return std::move(*parsed);
}

std::expected<std::string, AiError> build_thread_context(const AiMessageSource& source,
                                                         std::string_view message_id) {
  auto parsed = load_parsed_message(source, message_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string topic = normalize_subject(parsed->subject);
  std::string body;
  if (topic.empty()) {
    body = kNoThreadTopic;
  } else {
    ThreadQuery query;
    // The whole subject is one term, spaces included, unlike search_query_of, which splits at
    // white space.
    query.terms = {topic};
    query.limit = kThreadContextLimit;
    auto found = source.load_thread(query);
    if (!found) return std::unexpected(ai_error_new("AI_UNAVAILABLE", found.error()));
    std::vector<ThreadEntry> others = std::move(*found);
    // The search can return the named message itself. It is removed before the cut, so 11 entries
    // including it still leave 10, while 10 including it leave 9.
    std::erase_if(others, [&](const ThreadEntry& e) { return e.id == message_id; });
    // The source keeps to the limit; the cut only guards a source that does not.
    if (others.size() > kThreadContextLimit) others.resize(kThreadContextLimit);
    if (others.empty()) {
      body = kNoThreadOthers;
    } else {
      const std::vector<std::string> lines = format_message_lines(others);
      body = fmt::format("{}", fmt::join(lines, "\n"));
    }
  }
  return wrap_tool_result("thread_context", body);
}

void ReadMessageIds::record(std::string_view reference) {
  // One lock covers both the check and the insertion, so two threads cannot add the same reference
  // twice.
  std::lock_guard lock(mutex_);
  if (std::find(ids_.begin(), ids_.end(), reference) != ids_.end()) return;
  ids_.emplace_back(reference);
}

// Returns a copy made under the lock; references recorded later do not appear in it.
std::vector<std::string> ReadMessageIds::snapshot() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

void record_read_message(ReadMessageIds& list, std::string_view reference) {
  list.record(reference);
}

std::expected<std::string, std::string> ChatToolsMessageSource::resolve_account() const {
  return wrapped_.resolve_account();
}

bool ChatToolsMessageSource::supports_drafts() const { return wrapped_.supports_drafts(); }

std::expected<std::vector<ThreadEntry>, std::string> ChatToolsMessageSource::load_thread(
    const ThreadQuery& query) const {
  auto found = wrapped_.load_thread(query);
  if (found) {
    // Recording changes the borrowed list, not this object, which is why a const method can do it.
    for (const ThreadEntry& e : *found) record_read_message(read_, e.id);
  }
  return found;
}

std::expected<std::optional<std::string>, std::string> ChatToolsMessageSource::load_message(
    std::string_view reference) const {
  auto loaded = wrapped_.load_message(reference);
  // The first test is for a lookup that worked, the second for a message that was found; a miss
  // records nothing.
  if (loaded && *loaded) record_read_message(read_, reference);
  return loaded;
}

}  // namespace kiv::ai
