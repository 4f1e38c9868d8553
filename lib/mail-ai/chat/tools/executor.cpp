/*
 * Answers one tool call of the model: execute_assistant_tool picks a branch by name, and the
 * handlers read mail through the context's source and build one text. Where a tool has an argument
 * record, a read_*_args function decodes the JSON first, and a decoding error ends the call before
 * any mail is loaded. Mail listings and bodies leave through wrap_tool_result, for thread_context
 * inside build_thread_context. Drafts are saved through the context's store, and their event
 * follows only once the store has given an id. Nothing is kept here between calls; events and
 * drafts go to objects the context borrows.
 */
#include "mail-ai/chat/tools/executor.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/text.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/chat/tools/schema.h"
#include "mail-ai/chat/tools/thread_context.h"
#include "mail-core/content/sanitize_text.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kNoMatches = "(无匹配邮件)";
constexpr std::string_view kNoUnread = "(无未读)";
constexpr std::string_view kFolderHint = "(本版本请用 search_mails / unread_summary)";
// Carries its own line break because read_mail splices it into the header either as a whole line
// or not at all.
constexpr std::string_view kBodyCut = "(正文已截断)\n";
constexpr std::string_view kDraftsReadOnly =
    "This provider supports read-only assistant tools; use the composer to prepare and send "
    "mail.";
// For a turn whose context carries no draft store although the source allows drafts;
// kDraftsReadOnly answers for the source itself, which is asked first.
constexpr std::string_view kDraftsOff = "(本轮未开启草稿产出：请在面板中开启「允许代写」后再试)";
constexpr std::string_view kDraftNotSaved = "Cannot save owned draft";

HostToolResult succeeded(std::string text) {
  return DispatchSucceeded{json::Value(std::move(text))};
}
HostToolResult failed(std::string reason) { return DispatchFailed{std::move(reason)}; }
// Joins code and message into one reason, for example "NOT_FOUND: 邮件不存在".
HostToolResult failed(const AiError& error) {
  return DispatchFailed{format_pair_text(error.code, error.message)};
}

// Shared decoding for the argument records: the read callback pulls the fields, and of a failure
// only the decoder's message survives, which the handlers put behind their tool's name.
template <class Record, class Read>
std::expected<Record, std::string> read_args(const json::Value& arguments, std::string_view name,
                                             Read&& read) {
  auto record = json::read_record(arguments, name, read, json::Unknown::ignore);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

// Takes 64 bits so that the bound is checked before narrowing: 4294967297 gives 50, where a plain
// cast would wrap to 1.
std::uint32_t clamp_lines(std::uint64_t requested) {
  if (requested == 0) return 1;
  return requested > kListMaxLines ? kListMaxLines : static_cast<std::uint32_t>(requested);
}

// The join only refers to the temporary list of lines, which lives until the end of the full
// expression, so both calls must stay in one statement.
std::string joined_lines(const std::vector<ThreadEntry>& entries) {
  return fmt::format("{}", fmt::join(format_message_lines(entries), "\n"));
}

HostToolResult search_mails(const json::Value& arguments, const ChatToolContext& context) {
  auto args = read_search_mails_args(arguments);
  if (!args) return failed(fmt::format("search_mails 参数：{}", args.error()));
  const ThreadQuery query = search_query_of(*args);
  auto found = context.source.load_thread(query);
  if (!found) return failed(ai_error_new("AI_UNAVAILABLE", found.error()));
  // Sources keep to the limit; the cut only guards the bound of the result.
  if (found->size() > query.limit) found->resize(query.limit);
  // Taken after the cut, so the text and the event both give the number of lines shown, not of all
  // matches in the mailbox.
  const std::size_t count = found->size();
  const std::string text = count == 0 ? std::string(kNoMatches)
                                      : fmt::format("共 {} 条:\n{}", count, joined_lines(*found));
  HostToolResult result = succeeded(wrap_tool_result(kSearchMailsTool, text));
  // Reached by each search that succeeded, even with no match ("找到 0"); refused arguments or a
  // failed lookup leave no event.
  context.events.append(
      ToolUsedEvent{std::string(kSearchMailsTool), fmt::format("找到 {}", count)});
  return result;
}

HostToolResult read_mail(const json::Value& arguments, const ChatToolContext& context) {
  auto args = read_read_mail_args(arguments);
  if (!args) return failed(fmt::format("read_mail 参数：{}", args.error()));
  auto parsed = load_parsed_message(context.source, args->messageId);
  if (!parsed) return failed(parsed.error());

  // Needs a name of its own because shown stays a view into it until the last format call copies
  // the characters.
  const std::string body = message_prompt_text(*parsed);
  // The limit counts characters, not bytes. At the default of 4000, a text of 3000 three-byte
  // characters (9000 bytes) goes past the cheap byte test, but the character count then keeps it
  // whole; one of 5000 characters is cut to 4000 and marked. A maxChars of 0 leaves only the
  // header and the marker when there is text.
  const std::uint64_t limit = args->maxChars.value_or(kReadMailDefaultChars);
  std::string_view shown = body;
  bool cut = false;
  // No limit can exceed the text's own length in characters, which is at
  // most its byte length.
  if (limit < body.size() && text::char_count(body) > limit) {
    shown = text::take_chars(body, static_cast<std::size_t>(limit));
    cut = true;
  }
  // The header ends in a line break and the final format adds another, so an empty line separates
  // it from the text, cut or not.
  const std::string header =
      fmt::format("主题: {}\n发件人: {} <{}>\n日期: {}\n{}", parsed->subject, parsed->from_name,
                  parsed->from_addr, parsed->date ? std::string_view(*parsed->date) : "-",
                  cut ? kBodyCut : std::string_view());
  return succeeded(wrap_tool_result(kReadMailTool, fmt::format("{}\n{}", header, shown)));
}

// Any count the arguments hold, else 20; this tool never refuses them.
std::uint64_t requested_unread(const json::Value& arguments) {
  const json::Value* limit = json::find_member(arguments, "limit");
  if (limit && limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  // A non-negative count may also be held as a signed number. A negative, fractional or
  // non-numeric limit falls through to the default.
  if (limit && limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return kSearchDefaultLimit;
}

HostToolResult unread_summary(const json::Value& arguments, const ChatToolContext& context) {
  const std::uint32_t keep = clamp_lines(requested_unread(arguments));
  ThreadQuery query;
  // The query carries no unread condition, so one lookup of up to 200 entries is filtered here.
  // With a limit of 5 and 12 unread entries among them, the loop stops at the fifth and the text
  // says "未读 5 条", the lines shown rather than the total.
  query.limit = kUnreadScanLimit;
  auto found = context.source.load_thread(query);
  if (!found) return failed(ai_error_new("AI_UNAVAILABLE", found.error()));
  std::vector<ThreadEntry> unread;
  for (ThreadEntry& e : *found) {
    if (unread.size() == keep) break;
    if (e.unread) unread.push_back(std::move(e));
  }
  const std::string text =
      unread.empty() ? std::string(kNoUnread)
                     : fmt::format("未读 {} 条:\n{}", unread.size(), joined_lines(unread));
  return succeeded(wrap_tool_result(kUnreadSummaryTool, text));
}

HostToolResult thread_context(const json::Value& arguments, const ChatToolContext& context) {
  auto args = read_thread_context_args(arguments);
  if (!args) return failed(fmt::format("thread_context 参数：{}", args.error()));
  auto text = build_thread_context(context.source, args->messageId);
  if (!text) return failed(text.error());
  // Already wrapped by build_thread_context; wrapping it again would neutralise the tags of the
  // first wrapper.
  return succeeded(std::move(*text));
}

HostToolResult draft_reply(const json::Value& arguments, const ChatToolContext& context) {
  // Both checks come before decoding, so a turn that cannot draft gets that reason even when its
  // arguments are malformed, and no message is loaded for it.
  if (!context.source.supports_drafts()) return failed(std::string(kDraftsReadOnly));
  if (context.drafts == nullptr) return failed(std::string(kDraftsOff));
  auto args = read_draft_reply_args(arguments);
  if (!args) return failed(fmt::format("draft_reply 参数：{}", args.error()));
  auto composed = compose_reply_draft(context.source, *args);
  if (!composed) return failed(composed.error());

  ReplyDraftRecord record{.inReplyTo = std::move(composed->inReplyTo),
                          .to = std::move(composed->to),
                          .subject = std::move(composed->subject),
                          .body = std::move(composed->body),
                          .quoted = std::move(composed->quoted),
                          .accountId = context.account_id,
                          .createdAt = context.turn_time,
                          .locked_to = std::nullopt};
  // Copied from the record, since composed->to has been moved from by now; recipient and lock
  // therefore start out equal.
  record.locked_to = record.to;
  auto id = context.drafts->save_owned_draft(context.principal, record);
  // The store's own error is not passed on: the model reads the fixed reason, and no event
  // announces a draft.
  if (!id) return failed(std::string(kDraftNotSaved));
  // The address comes from mail: it must not open a wrapper of its own.
  std::string confirmation = neutralize_prompt_tags(
      fmt::format("草稿已创建（id={}），收件人锁定为 "
                  "{}。已交由用户审阅后才可能发送，你的这轮回答不要声称邮件已发出。",
                  *id, record.to));
  // Moves the record away, so this must stay after the confirmation, which still reads record.to.
  context.events.append(DraftCreatedEvent{*id, std::move(record)});
  return succeeded(std::move(confirmation));
}

}  // namespace

std::expected<SearchMailsArgs, std::string> read_search_mails_args(const json::Value& arguments) {
  return read_args<SearchMailsArgs>(arguments, "SearchMailsArgs", [](json::RecordReader& r) {
    SearchMailsArgs out;
    // The reads keep the record's field order, which is the order of the elements when the
    // arguments come as an array: ["invoice", null, 5] means query, no accountId, limit 5.
    out.query = r.required<std::string>("query");
    out.accountId = r.nullable<std::string>("accountId");
    out.limit = r.nullable<std::uint32_t>("limit");
    return out;
  });
}

std::expected<ReadMailArgs, std::string> read_read_mail_args(const json::Value& arguments) {
  return read_args<ReadMailArgs>(arguments, "ReadMailArgs", [](json::RecordReader& r) {
    ReadMailArgs out;
    out.messageId = r.required<std::string>("messageId");
    out.maxChars = r.nullable<std::uint64_t>("maxChars");
    return out;
  });
}

std::expected<ThreadContextArgs, std::string> read_thread_context_args(
    const json::Value& arguments) {
  return read_args<ThreadContextArgs>(arguments, "ThreadContextArgs", [](json::RecordReader& r) {
    ThreadContextArgs out;
    out.messageId = r.required<std::string>("messageId");
    return out;
  });
}

std::expected<DraftReplyArgs, std::string> read_draft_reply_args(const json::Value& arguments) {
  return read_args<DraftReplyArgs>(arguments, "DraftReplyArgs", [](json::RecordReader& r) {
    DraftReplyArgs out;
    out.messageId = r.required<std::string>("messageId");
    out.body = r.required<std::string>("body");
    out.quotePolicy = r.nullable<std::string>("quotePolicy");
    return out;
  });
}

ThreadQuery search_query_of(const SearchMailsArgs& args) {
  ThreadQuery query;
  // For example, "From:Ann Invoice has:attachment" gives the sender "ann", the term "Invoice" and
  // attachments_only. The substr offsets are the prefix lengths, colon included. "has:attachment"
  // must be the whole token; "has:attachments" stays a keyword.
  for (std::string_view token : mail::text::split_white_space(args.query)) {
    const std::string lower = mail::text::unicode_lower(token);
    if (lower.starts_with("from:")) {
      query.senders.push_back(lower.substr(5));
    } else if (lower.starts_with("to:")) {
      query.recipients.push_back(lower.substr(3));
    } else if (lower.starts_with("subject:")) {
      query.subjects.push_back(lower.substr(8));
    } else if (lower == "has:attachment") {
      query.attachments_only = true;
    } else {
      query.terms.emplace_back(token);
    }
  }
  query.mailbox_id = args.accountId;
  query.limit = args.limit ? clamp_lines(*args.limit) : kSearchDefaultLimit;
  return query;
}

HostToolResult execute_assistant_tool(std::string_view tool, const json::Value& arguments,
                                      const ChatToolContext& context) {
  if (tool == kSearchMailsTool) return search_mails(arguments, context);
  if (tool == kReadMailTool) return read_mail(arguments, context);
  // Answered without looking at the arguments or the source; the hint points the model to two
  // other tools.
  if (tool == kListFoldersTool) return succeeded(wrap_tool_result(kListFoldersTool, kFolderHint));
  if (tool == kUnreadSummaryTool) return unread_summary(arguments, context);
  if (tool == kThreadContextTool) return thread_context(arguments, context);
  if (tool == kDraftReplyTool) return draft_reply(arguments, context);
  // A name without a branch is an ordinary failed result that the model can read. A new tool needs
  // a branch here besides its declaration in assistant_tool_schema.
  return failed(fmt::format("未知工具 {}", tool));
}

}  // namespace kiv::ai
