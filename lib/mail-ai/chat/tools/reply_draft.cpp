#include "mail-ai/chat/tools/reply_draft.h"

#include "base/text.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/chat/tools/thread_context.h"

namespace kiv::ai {
namespace {

// A header field holds one line: CR, LF and NUL of a decoded subject
// ("=?utf-8?b?…?=" can carry them) become spaces, so the draft can be sent.
std::string one_line_subject(std::string_view subject) {
  std::string out(subject);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

std::expected<ReplyDraftFields, AiError> compose_reply_draft(const AiMessageSource& source,
                                                             const DraftReplyArgs& args) {
  auto parsed = load_parsed_message(source, args.messageId);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  ReplyDraftFields out;
  out.inReplyTo = args.messageId;
  // The sender of the answered message, never anything the model names.
  out.to = std::string(text::trim(parsed->from_addr));
  out.subject = "Re: " + normalize_subject(one_line_subject(parsed->subject));
  if (args.quotePolicy != "none") {
    out.quoted = parsed->from_name + ":\n";
    out.quoted += text::take_chars(message_prompt_text(*parsed), kQuoteChars);
  }
  out.body = args.body;
  if (!out.quoted.empty()) {
    out.body += "\n\n";
    out.body += out.quoted;
  }
  return out;
}

std::string format_pair_text(std::string_view first, std::string_view second) {
  std::string out(first);
  out += ": ";
  out += second;
  return out;
}

}  // namespace kiv::ai
