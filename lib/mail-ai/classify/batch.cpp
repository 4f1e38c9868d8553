/*
 * Labels mail in two passes that share one outcome list: label rules first, then model requests
 * for the rest, sent chunk by chunk. The rule pass hands on indexes into the candidate list, and
 * the model pass turns each group of them into one prompt and maps the reply back by message id.
 * Errors before a request leaves end the run, while a failed request or unusable reply skips its
 * chunk. Journal facts from the requests are settled once, after the last chunk and before the
 * outcomes are returned.
 */
#include "mail-ai/classify/batch.h"

#include <map>

#include "base/json.h"
#include "base/text.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/classify/notify_rules.h"
#include "mail-ai/corehost/answer_object.h"
#include "mail-ai/corehost/dispatch_watch.h"

namespace kiv::ai {
namespace {

using store::ClassifyCandidate;
using store::MessageClass;

// The JSON shape asked for here is the one read_reply_items parses, and the four class names are
// the ones store::message_class_from_text has to recognise. Change the wording of either only
// together with the reading side, or replies will be thrown away chunk by chunk.
constexpr std::string_view kTaskHead =
    "给下面每封邮件归入且仅归入一类：important / notification / newsletter / promotion。\n"
    "判据：important=需要本人尽快处理（合同/账单/客户/告警）；\n"
    "notification=机器自动通知（验证码/CI/登录提醒/账单提醒）；\n"
    "newsletter=订阅内容（周报/官方公告）；promotion=促销广告。\n"
    "只输出 JSON，不要解释：{\"items\":[{\"id\":\"<原样回填>\",\"class\":\"<类>\"}]}\n"
    "以下每行一封邮件：";

struct Verdict {
  std::string id;
  std::string klass;
};

// The class stays plain text at this stage; read_batch_reply trims and maps it later, so that an
// unknown name can reject the whole reply.
Verdict read_verdict(json::RecordReader& r) {
  Verdict v;
  v.id = r.required<std::string>("id");
  v.klass = r.required<std::string>("class");
  return v;
}

std::vector<Verdict> read_reply_items(json::RecordReader& r) {
  return r.required_list("items", "Verdict", read_verdict, json::Unknown::ignore);
}

// Mail text on one prompt line, its prompt tags made harmless.
std::string prompt_field(std::string_view text) {
  return to_one_line(neutralize_prompt_tags(text));
}

}  // namespace

std::string classify_message_line(const ClassifyCandidate& candidate) {
  std::string line = "- id=" + candidate.id;
  line += " | from=" + prompt_field(candidate.from_addr);
  line += " | subject=" + prompt_field(candidate.subject);
  // The cut comes before the tag handling, so the limit counts characters of the stored preview,
  // not of the altered text.
  line += " | preview=" + prompt_field(text::take_chars(candidate.preview, kClassifyPreviewChars));
  line += " | attachment=";
  line += candidate.has_attachments ? "yes" : "no";
  return line;
}

std::string classify_chunk_data(const std::vector<const ClassifyCandidate*>& chunk) {
  std::string data = "<content>\n";
  data += kTaskHead;
  data += '\n';
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // Newlines go between messages only, because the closing tag brings its own.
    if (i > 0) data += '\n';
    data += classify_message_line(*chunk[i]);
  }
  data += "\n</content>";
  return data;
}

// Accepts a reply whole or not at all: one bad item makes the full chunk unusable, so a caller
// never has to handle a partly labelled chunk.
std::optional<std::vector<MessageClass>> read_batch_reply(
    std::string_view answer, const std::vector<std::string_view>& chunk_ids) {
  auto doc = parse_answer_object(answer);
  if (!doc) return std::nullopt;
  json::RecordReader r(*doc, "BatchReply");
  std::vector<Verdict> items = read_reply_items(r);
  if (!r.finish(json::Unknown::ignore)) return std::nullopt;

  // The transparent comparator lets the string_view ids of the chunk be looked up without building
  // strings.
  std::map<std::string, MessageClass, std::less<>> classes;
  for (Verdict& v : items) {
    auto klass = store::message_class_from_text(text::trim(v.klass));
    if (!klass) return std::nullopt;
    classes.insert_or_assign(std::move(v.id), *klass);
  }
  // A repeated id overwrites its map entry, so the sizes then differ. For chunk a, b the reply a,
  // a gives 2 items but 1 class and is refused here; the reply a, c passes the counts and fails
  // below, when b is not found.
  if (classes.size() != items.size() || items.size() != chunk_ids.size()) return std::nullopt;
  std::vector<MessageClass> out;
  out.reserve(chunk_ids.size());
  // Walking the chunk's ids, not the reply's items, puts the classes in chunk order whatever order
  // the model used. The caller pairs them by index.
  for (std::string_view id : chunk_ids) {
    auto found = classes.find(id);
    if (found == classes.end()) return std::nullopt;
    out.push_back(found->second);
  }
  return out;
}

RulePass apply_label_rules(const std::vector<ClassifyCandidate>& candidates,
                           std::vector<store::LabelRule> rules) {
  RulePass pass;
  // The matched rule pointer is used only while this object lives; the outcome takes the label and
  // id from it at once.
  const CompiledLabelRules compiled(std::move(rules));
  pass.dropped = compiled.dropped();
  pass.outcomes.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ClassifyCandidate& c = candidates[i];
    if (const store::LabelRule* rule = compiled.first_match(c.from_addr, c.subject)) {
      pass.outcomes.push_back(LabelOutcome{c.id, rule->label, LabelSource::rule, rule->id, {}});
    } else {
      // Pending holds positions in `candidates`, so that vector must keep its order and size until
      // the model pass is over.
      pass.pending.push_back(i);
    }
  }
  return pass;
}

namespace {

// The model's chunks, their outcomes appended. Each chunk's call leaves its
// facts to `unsettled`, the journal the caller settles once at the end.
std::expected<void, AiError> classify_model_chunks(const ClassifyPorts& ports,
                                                   const std::vector<ClassifyCandidate>& candidates,
                                                   const std::vector<std::size_t>& pending,
                                                   const std::optional<Scope>& scope,
                                                   std::vector<LabelOutcome>& outcomes,
                                                   std::shared_ptr<ExecutionJournal>& unsettled,
                                                   std::vector<std::string>* carried) {
  for (std::size_t start = 0; start < pending.size(); start += kClassifyChunkSize) {
    // The last chunk may be short: 23 pending messages give the ranges 0-10, 10-20 and 20-23, the
    // end excluded.
    const std::size_t end = std::min(pending.size(), start + kClassifyChunkSize);
    std::vector<const ClassifyCandidate*> chunk;
    std::vector<std::string_view> ids;
    for (std::size_t i = start; i < end; ++i) {
      // Chunk and ids only point into `candidates`, which owns the text for the whole run.
      chunk.push_back(&candidates[pending[i]]);
      ids.push_back(chunk.back()->id);
    }

    // Configuration, mailbox and operation are obtained anew for each chunk, so a change between
    // chunks takes effect at the next one. An error in these steps returns at once, and
    // classify_batch then returns no outcomes, not even those already collected.
    auto config = ports.snapshot();
    if (!config) return std::unexpected(std::move(config.error()));
    const AiMailboxSource* accounts = ports.accounts();
    if (!accounts) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
    auto account = batch_mailbox(accounts, ids);
    if (!account) return std::unexpected(std::move(account.error()));
    auto operation = ports.begin(*config, *account);
    if (!operation) return std::unexpected(std::move(operation.error()));
    // Checked after the operation starts but before its request, so a scope that stops being valid
    // midway halts the remaining chunks.
    if (auto current = check_initiating_scope(*operation, scope); !current) {
      return std::unexpected(std::move(current.error()));
    }
    operation->settle_facts = false;
    // The host journals the request before it leaves: through the watch the
    // chunk learns whether it left, also when the call then fails.
    std::shared_ptr<DispatchWatch> watch;
    if (operation->journal) {
      // Keeps the operation's own journal, not the watch put in its place below. Each chunk
      // overwrites the pointer, so the single settle at the end relies on the chunks sharing one
      // journal.
      unsettled = operation->journal;
      watch = std::make_shared<DispatchWatch>(operation->journal);
      operation->journal = watch;
    }
    // A failed request or an unusable answer costs this chunk only.
    auto answer = ports.complete(*operation, kClassifyInstruction, classify_chunk_data(chunk),
                                 kClassifyBudget);
    // This has to come before the answer is judged, since a request that left counts even if it
    // failed or its reply is useless. Without a journal there is no watch, and then only an
    // answered request counts.
    if (carried && (answer || (watch && watch->dispatched())))
      carried->insert(carried->end(), ids.begin(), ids.end());
    if (!answer) continue;
    auto classes = read_batch_reply(*answer, ids);
    if (!classes) continue;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      outcomes.push_back(LabelOutcome{chunk[i]->id, (*classes)[i], LabelSource::llm, {}, {}});
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<LabelOutcome>, AiError> classify_batch(
    const ClassifyPorts& ports, std::vector<ClassifyCandidate> candidates,
    std::vector<store::LabelRule> rules, std::optional<Scope> scope,
    std::vector<std::string>* carried) {
  // An empty batch ends here, without touching any port or writing a privacy record.
  if (candidates.empty()) return std::vector<LabelOutcome>{};
  RulePass pass = apply_label_rules(candidates, std::move(rules));
  if (pass.dropped > 0) {
    ports.record(kPrivacyKindClassify, kClassifyBadRuleOperation, 0,
                 "dropped=" + std::to_string(pass.dropped));
  }
  std::vector<LabelOutcome> outcomes = std::move(pass.outcomes);
  // Taken before the model pass appends to the same vector; the number of model labels is later
  // found by subtraction.
  const std::size_t rule_count = outcomes.size();

  std::shared_ptr<ExecutionJournal> unsettled;
  auto ran =
      classify_model_chunks(ports, candidates, pass.pending, scope, outcomes, unsettled, carried);
  // One sync for the facts of every chunk, before anything is written back.
  if (unsettled && !unsettled->settle() && ran) {
    ran = std::unexpected(ai_error_new("AI_FACTS", kOutcomeNotSaved));
  }
  if (!ran) return std::unexpected(std::move(ran.error()));

  // Skipped chunks are not in the total. With 25 messages, 5 decided by rules and one of two model
  // chunks failing, the detail reads total=15 rule=5 llm=10.
  const std::size_t llm = outcomes.size() - rule_count;
  ports.record(kPrivacyKindClassify, kClassifyOperation, llm,
               "total=" + std::to_string(outcomes.size()) + " rule=" + std::to_string(rule_count) +
                   " llm=" + std::to_string(llm));
  return outcomes;
}

ClassifyPorts hostless_classify_ports(AiSettingsSource& settings) {
  ClassifyPorts ports;
  ports.snapshot = [&settings] { return snapshot_ai_model_config(settings); };
  // A null source stops classify_batch in its first chunk, before `begin` or `complete` is called.
  // A batch that the rules decide completely never asks for it and still succeeds.
  ports.accounts = []() -> const AiMailboxSource* { return nullptr; };
  ports.begin = [](const mail::SlotConfig&,
                   std::string_view) -> std::expected<AiCallContext, AiError> {
    return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  };
  ports.complete = [](const AiCallContext&, std::string_view, std::string_view,
                      const Budget&) -> std::expected<std::string, AiError> {
    return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  };
  ports.record = [&settings](std::uint8_t kind, std::string_view operation, std::uint64_t count,
                             std::string detail) {
    settings.record_privacy_event(kind, operation, count, std::move(detail));
  };
  return ports;
}

}  // namespace kiv::ai
