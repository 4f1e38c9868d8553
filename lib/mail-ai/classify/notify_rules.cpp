/*
 * Decides for each new message whether to raise a desktop notification, and words the reason.
 * Label rules are compiled once into CompiledLabelRules, and the first one that matches gives a
 * class to a candidate that has none; strictness, class, wording and the contact flag then settle
 * the decision. The strictness in force sits in a mutex-guarded cell that the decision functions
 * do not read: they take the value as a parameter. The built-in sender rules are likewise only
 * handed out as a list, so they count only when passed in with the rules.
 */
#include "mail-ai/classify/notify_rules.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "mail-ai/classify/rules.h"
#include "mail-core/content/sanitize_text.h"

namespace kiv::ai {
namespace {

using store::LabelRule;
using store::MatchKind;
using store::MessageClass;

// User and model patterns run on every subject of new mail: a pattern whose
// compiled program is larger than this is refused like one RE2 cannot read.
constexpr int kMaxRegexProgramSize = 4000;
// 1 MiB for each pattern, which RE2 divides between the compiled program and the caches it fills
// while matching.
constexpr int64_t kMaxRegexMemory = 1 << 20;

struct SeedRow {
  std::string_view id;
  MatchKind kind;
  MessageClass label;
  std::string_view value;
};

// A fromDomain row also covers subdomains, while a fromAddr row matches one exact address. The
// array size must follow the number of rows: with too few rows the rest would be filled with empty
// ones, with too many the code does not compile.
constexpr std::array<SeedRow, 25> kSeedRows = {{
    {"seed-github", MatchKind::fromDomain, MessageClass::notification, "@github.com"},
    {"seed-google-no-reply", MatchKind::fromAddr, MessageClass::notification,
     "no-reply@accounts.google.com"},
    {"seed-microsoft-no-reply", MatchKind::fromAddr, MessageClass::notification,
     "account-security-noreply@accountprotection.microsoft.com"},
    {"seed-aws-no-reply", MatchKind::fromAddr, MessageClass::notification, "no-reply@amazon.com"},
    {"seed-alibaba-no-reply", MatchKind::fromAddr, MessageClass::notification,
     "noreply@service.alibaba.com"},
    {"seed-aliyun", MatchKind::fromDomain, MessageClass::notification, "@aliyun.com"},
    {"seed-tencent-cloud", MatchKind::fromDomain, MessageClass::notification, "@cloud.tencent.com"},
    {"seed-ci-circleci", MatchKind::fromDomain, MessageClass::notification, "@circleci.com"},
    {"seed-ci-travis", MatchKind::fromAddr, MessageClass::notification, "builds@travis-ci.com"},
    {"seed-ci-jenkins", MatchKind::fromDomain, MessageClass::notification, "@jenkins.io"},
    {"seed-sentry", MatchKind::fromDomain, MessageClass::notification, "@sentry.io"},
    {"seed-datadog", MatchKind::fromDomain, MessageClass::notification, "@datadoghq.com"},
    {"seed-paypal", MatchKind::fromDomain, MessageClass::notification, "@paypal.com"},
    {"seed-stripe", MatchKind::fromDomain, MessageClass::notification, "@stripe.com"},
    {"seed-alipay", MatchKind::fromDomain, MessageClass::notification, "@alipay.com"},
    {"seed-unionpay", MatchKind::fromDomain, MessageClass::notification, "@unionpay.com"},
    {"seed-icbc", MatchKind::fromDomain, MessageClass::notification, "@icbc.com.cn"},
    {"seed-ccb", MatchKind::fromDomain, MessageClass::notification, "@ccb.com"},
    {"seed-icbc-cc", MatchKind::fromDomain, MessageClass::notification, "@cmbchina.com"},
    {"seed-github-blog", MatchKind::fromDomain, MessageClass::newsletter, "@github.blog"},
    {"seed-vercel-blog", MatchKind::fromDomain, MessageClass::newsletter, "@vercel.com"},
    {"seed-cloudflare-blog", MatchKind::fromDomain, MessageClass::newsletter,
     "@blog.cloudflare.com"},
    {"seed-infoq", MatchKind::fromDomain, MessageClass::newsletter, "@infoq.cn"},
    {"seed-oschina", MatchKind::fromDomain, MessageClass::newsletter, "@oschina.net"},
    {"seed-juejin", MatchKind::fromDomain, MessageClass::newsletter, "@juejin.cn"},
}};

// Searched as substrings of lower-cased text, so Latin entries must be written in lower case. The
// order of the list, not the position in the mail, picks the phrase named in the reason: a text
// with both "合同" and "请确认" reports "请确认".
constexpr std::array<std::string_view, 30> kActionPhrases = {
    "请确认",
    "请审批",
    "请回复",
    "请查看",
    "请尽快",
    "需要你",
    "待你",
    "已到期",
    "截止",
    "报价",
    "合同",
    "发票",
    "付款",
    "对账",
    "验收",
    "面试",
    "会议",
    "开会",
    "action required",
    "please confirm",
    "please review",
    "please approve",
    "response needed",
    "due date",
    "invoice",
    "overdue",
    "deadline",
    "sign",
    "approve",
    "urgent",
};

// Compared with the same lower-cased text as the action phrases, so new Latin words must be in
// lower case too.
constexpr std::array<std::string_view, 17> kQuestionWords = {
    "吗", "呢",   "是否", "能否", "可否", "什么时候", "为什么", "如何", "多少",
    "哪", "when", "why",  "how",  "what", "which",    "where",  "who",
};

// Null is the only sign of a refused pattern, as RE2's own error log is switched off. The options
// leave RE2's case-sensitive default in place, so a pattern that should ignore case has to say so
// with (?i).
std::unique_ptr<re2::RE2> compile_subject_pattern(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxRegexMemory);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok() || re->ProgramSize() > kMaxRegexProgramSize) return nullptr;
  return re;
}

// The rule's domain: leading "@" removed, trimmed, lower-cased; empty when
// it holds no "." and so can never match.
std::string rule_domain(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.front() == '@') v.remove_prefix(1);
  // The second trim removes space that stood behind the "@". For example " @GitHub.com " becomes
  // "github.com", while "@localhost" has no dot and ends up empty.
  std::string domain = mail::text::unicode_lower(text::trim(v));
  if (domain.find('.') == std::string::npos) domain.clear();
  return domain;
}

// True for the domain itself and its subdomains; both arguments must already be lower-cased. With
// the domain "github.com" (10 characters), "mail.github.com" (15) has a dot at index 4 and
// matches, while "notgithub.com" (13) has a "t" at index 2 and does not.
bool domain_matches(std::string_view sender, std::string_view domain) {
  // Without this test an empty rule domain would equal the empty text after a trailing "@".
  if (domain.empty()) return false;
  auto at = sender.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view sender_domain = text::trim(sender.substr(at + 1));
  if (sender_domain == domain) return true;
  return sender_domain.size() > domain.size() && sender_domain.ends_with(domain) &&
         sender_domain[sender_domain.size() - domain.size() - 1] == '.';
}

// The tests run from strongest to weakest, and the first that applies gives the reason. Under
// smart a known class other than important refuses the message before its wording or the contact
// flag is looked at, so a newsletter from a contact stays silent. An unclassified message goes on
// to the wording tests.
NotifyDecision decide_one(const NotifyCandidate& c, NotifyStrictness strictness) {
  switch (strictness) {
    case NotifyStrictness::all:
      return {true, "strictness=all"};
    case NotifyStrictness::contactsOnly:
      return c.isContact ? NotifyDecision{true, "contacts-only + 联系人"}
                         : NotifyDecision{false, "contacts-only + 非联系人"};
    case NotifyStrictness::smart:
      break;
  }
  if (c.messageClass && *c.messageClass != MessageClass::important)
    return {false,
            "smart: 非重要（" + std::string(store::message_class_name(*c.messageClass)) + "）"};
  // The space keeps the end of the subject from joining the start of the preview: "合" followed by
  // "同" must not read as "合同".
  const std::string joined = c.subject + " " + c.preview;
  const std::string lowered = mail::text::unicode_lower(joined);
  for (std::string_view phrase : kActionPhrases)
    if (lowered.find(phrase) != std::string::npos)
      return {true, "smart: 行动词「" + std::string(phrase) + "」"};
  bool question = joined.find('?') != std::string::npos || joined.find("？") != std::string::npos;
  for (std::string_view word : kQuestionWords)
    question = question || lowered.find(word) != std::string::npos;
  if (question) return {true, "smart: 疑问句"};
  if (c.isContact) return {true, "smart: 来自联系人"};
  return {false, "smart: 重要但无行动信号"};
}

}  // namespace

// The comparison is exact, so "Smart" or "contacts-only" gives nothing.
std::optional<NotifyStrictness> notify_strictness_from_name(std::string_view name) {
  if (name == "all") return NotifyStrictness::all;
  if (name == "smart") return NotifyStrictness::smart;
  if (name == "contactsOnly") return NotifyStrictness::contactsOnly;
  return std::nullopt;
}

// The inverse of notify_strictness_from_name; a name added to one must be added to the other, or a
// stored setting will not read back. The last return serves only a value outside the enum.
std::string_view notify_strictness_name(NotifyStrictness strictness) {
  switch (strictness) {
    case NotifyStrictness::all:
      return "all";
    case NotifyStrictness::smart:
      return "smart";
    case NotifyStrictness::contactsOnly:
      return "contactsOnly";
  }
  return "smart";
}

std::expected<NotifyStrictness, AiError> NotifyStrictnessCell::get() const {
  std::lock_guard held(mutex_);
  if (poisoned_) return std::unexpected(AiError{"INTERNAL", "lock"});
  return value_;
}

std::expected<void, AiError> NotifyStrictnessCell::set(NotifyStrictness value) {
  std::lock_guard held(mutex_);
  if (poisoned_) return std::unexpected(AiError{"INTERNAL", "lock"});
  value_ = value;
  return {};
}

// Must not hold the mutex here: set() locks it itself, and std::mutex cannot be locked twice by
// one thread. The error of a poisoned cell is dropped on purpose.
void NotifyStrictnessCell::restore(std::string_view name) {
  if (auto value = notify_strictness_from_name(name)) (void)set(*value);
}

// No method clears the flag, so the cell stays poisoned for the rest of its life.
void NotifyStrictnessCell::poison() {
  std::lock_guard held(mutex_);
  poisoned_ = true;
}

// The values keep their leading "@"; it is removed when the rules are compiled.
std::vector<LabelRule> seed_sender_rules() {
  std::vector<LabelRule> rules;
  rules.reserve(kSeedRows.size());
  for (const SeedRow& row : kSeedRows) {
    LabelRule rule;
    rule.id = std::string(row.id);
    rule.match_kind = row.kind;
    rule.match_value = std::string(row.value);
    rule.label = row.label;
    rule.builtin = true;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The match kind decides which field is filled: key for the two sender kinds, pattern for
// subjectRegex. It is defined here so that the header needs no more than the declaration of RE2.
struct CompiledLabelRules::Entry {
  LabelRule rule;
  std::string key;  // the normalised address or the rule domain
  std::unique_ptr<re2::RE2> pattern;
};

// Values are normalised once here, so first_match only has to normalise the sender. A domain rule
// without a dot is kept with an empty key: it never matches, yet is not counted in dropped().
CompiledLabelRules::CompiledLabelRules(std::vector<LabelRule> rules) {
  rules_.reserve(rules.size());
  for (LabelRule& rule : rules) {
    Entry entry;
    switch (rule.match_kind) {
      case MatchKind::fromAddr:
        entry.key = normalize_sender_address(rule.match_value);
        break;
      case MatchKind::fromDomain:
        entry.key = rule_domain(rule.match_value);
        break;
      case MatchKind::subjectRegex:
        entry.pattern = compile_subject_pattern(rule.match_value);
        if (!entry.pattern) {
          // Skipping the entry ensures that a stored subjectRegex rule has a pattern, which
          // first_match dereferences without a test.
          ++dropped_;
          continue;
        }
        break;
    }
    // The move comes last because the key and the pattern are built from the rule's match_value.
    entry.rule = std::move(rule);
    rules_.push_back(std::move(entry));
  }
}

// Defined where Entry is complete, since destroying or moving the vector needs the whole type.
CompiledLabelRules::~CompiledLabelRules() = default;
CompiledLabelRules::CompiledLabelRules(CompiledLabelRules&&) noexcept = default;

// The result points into this object and must not outlive it. The sender may be a full "Name
// <address>" text; the subject is matched exactly as given.
const LabelRule* CompiledLabelRules::first_match(std::string_view from_addr,
                                                 std::string_view subject) const {
  const std::string sender = normalize_sender_address(from_addr);
  for (const Entry& entry : rules_) {
    bool hit = false;
    switch (entry.rule.match_kind) {
      case MatchKind::fromAddr:
        hit = sender == entry.key;
        break;
      case MatchKind::fromDomain:
        hit = domain_matches(sender, entry.key);
        break;
      case MatchKind::subjectRegex:
        // PartialMatch finds the pattern anywhere in the subject; a rule that means the whole
        // subject needs "^" and "$".
        hit = re2::RE2::PartialMatch(subject, *entry.pattern);
        break;
    }
    if (hit) return &entry.rule;
  }
  return nullptr;
}

std::vector<NotifyDecision> decide_notifications(const std::vector<NotifyCandidate>& candidates,
                                                 NotifyStrictness strictness) {
  std::vector<NotifyDecision> decisions;
  decisions.reserve(candidates.size());
  for (const NotifyCandidate& c : candidates) decisions.push_back(decide_one(c, strictness));
  return decisions;
}

std::vector<NotifyDecision> filter_notifications(std::vector<NotifyCandidate> candidates,
                                                 NotifyStrictness strictness) {
  return decide_notifications(candidates, strictness);
}

std::vector<NotifyDecision> filter_notifications_by_rules(std::vector<NotifyCandidate> candidates,
                                                          std::vector<LabelRule> rules,
                                                          NotifyStrictness strictness) {
  const CompiledLabelRules compiled(std::move(rules));
  for (NotifyCandidate& c : candidates) {
    // A class that is already set takes precedence over the rules.
    if (c.messageClass) continue;
    if (const LabelRule* rule = compiled.first_match(c.fromAddr, c.subject))
      c.messageClass = rule->label;
  }
  return decide_notifications(candidates, strictness);
}

}  // namespace kiv::ai
