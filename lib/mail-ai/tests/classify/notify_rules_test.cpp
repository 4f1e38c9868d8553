// The notification decision, its reasons, the built-in sender rules and the
// strictness cell.
#include "mail-ai/classify/notify_rules.h"

#include "mail-ai/ai_hooks.h"

#include <gtest/gtest.h>

namespace kiv::ai {
namespace {

using store::LabelRule;
using store::MatchKind;
using store::MessageClass;

// Builds a candidate that by default is unclassified, has no preview and is not a contact, so each
// case spells out only what it is about. The id is the same for all of them, which means results
// can be told apart only by position.
NotifyCandidate candidate(std::string subject, std::string preview = "",
                          std::optional<MessageClass> cls = std::nullopt, bool contact = false,
                          std::string from = "someone@example.test") {
  return {"m1", std::move(from), std::move(subject), std::move(preview), cls, contact};
}

// The wanted decision holds the flag and the exact reason text, so a change of wording fails a
// case just as a change of outcome does.
struct ReasonCase {
  const char* name;
  NotifyCandidate candidate;
  NotifyStrictness strictness;
  NotifyDecision want;
};

TEST(NotifyDecisionTest, ReasonTable) {
  // A newsletter label refuses although the subject holds an action phrase, so the label is
  // weighed before the text. Phrases and question words are plain substrings, matched without
  // regard to case: "design" contains "sign" and "show" contains "how". Subject and preview are
  // searched as one text, which is how "the due" and "date is near" give "due date". With several
  // phrases present, their order in the table picks the one reported, not their place in the
  // subject.
  const ReasonCase cases[] = {
      {"all, any label",
       candidate("x", "", MessageClass::promotion),
       NotifyStrictness::all,
       {true, "strictness=all"}},
      {"contactsOnly ignores label and text",
       candidate("请确认", "", MessageClass::promotion, true),
       NotifyStrictness::contactsOnly,
       {true, "contacts-only + 联系人"}},
      {"contactsOnly stranger",
       candidate("请确认？"),
       NotifyStrictness::contactsOnly,
       {false, "contacts-only + 非联系人"}},
      {"label wins over phrase",
       candidate("请确认", "", MessageClass::newsletter),
       NotifyStrictness::smart,
       {false, "smart: 非重要（newsletter）"}},
      {"notification",
       candidate("hi", "", MessageClass::notification),
       NotifyStrictness::smart,
       {false, "smart: 非重要（notification）"}},
      {"promotion",
       candidate("hi", "", MessageClass::promotion),
       NotifyStrictness::smart,
       {false, "smart: 非重要（promotion）"}},
      {"capital phrase shown as written",
       candidate("PLEASE CONFIRM the slot"),
       NotifyStrictness::smart,
       {true, "smart: 行动词「please confirm」"}},
      {"table order decides",
       candidate("合同已到期"),
       NotifyStrictness::smart,
       {true, "smart: 行动词「已到期」"}},
      {"phrase across subject and preview",
       candidate("the due", "date is near"),
       NotifyStrictness::smart,
       {true, "smart: 行动词「due date」"}},
      {"full-width question mark",
       candidate("明天来？"),
       NotifyStrictness::smart,
       {true, "smart: 疑问句"}},
      {"question word inside another word",
       candidate("a show tonight"),
       NotifyStrictness::smart,
       {true, "smart: 疑问句"}},
      {"important from a contact",
       candidate("hello", "", MessageClass::important, true),
       NotifyStrictness::smart,
       {true, "smart: 来自联系人"}},
      {"important from a stranger",
       candidate("hello", "", MessageClass::important),
       NotifyStrictness::smart,
       {false, "smart: 重要但无行动信号"}},
      {"unclassified stranger",
       candidate("hello"),
       NotifyStrictness::smart,
       {false, "smart: 重要但无行动信号"}},
      {"sign inside design",
       candidate("new design"),
       NotifyStrictness::smart,
       {true, "smart: 行动词「sign」"}},
  };
  for (const auto& c : cases) {
    // Each case runs as a batch of one, so no case can influence another, and the size is asserted
    // before the first element is read.
    auto got = decide_notifications({c.candidate}, c.strictness);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
}

TEST(NotifyDecisionTest, OneDecisionPerCandidateInOrder) {
  EXPECT_TRUE(filter_notifications({}, NotifyStrictness::smart).empty());
  // The three candidates get three different reasons, so a swapped or missing answer shows up even
  // though they share one id. Refused candidates keep their place in the result instead of being
  // removed.
  auto got = filter_notifications({candidate("a"), candidate("b?"), candidate("c", "", {}, true)},
                                  NotifyStrictness::smart);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].reason, "smart: 重要但无行动信号");
  EXPECT_EQ(got[1].reason, "smart: 疑问句");
  EXPECT_EQ(got[2].reason, "smart: 来自联系人");
}

TEST(NotifyDecisionTest, TheHookAnswersTheNthCandidateNthAtEveryStrictness) {
  const AiHooks hooks;
  // Under smart this batch alternates between refused and notified: promotion no, request phrase
  // yes, notification no, expired contract yes. An answer shifted by one place would therefore not
  // match.
  const std::vector<NotifyCandidate> batch = {
      candidate("x", "", MessageClass::promotion), candidate("请确认？"),
      candidate("hi", "", MessageClass::notification, true), candidate("合同已到期")};
  for (NotifyStrictness strictness :
       {NotifyStrictness::all, NotifyStrictness::smart, NotifyStrictness::contactsOnly}) {
    EXPECT_TRUE(hooks.notification_decisions_hook({}, strictness).empty());
    const auto got = hooks.notification_decisions_hook(batch, strictness);
    ASSERT_EQ(got.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The expected value comes from deciding the same candidate alone, so this ties the hook to
      // the direct call at every strictness. The literal outcomes are pinned by the reason table.
      EXPECT_EQ(got[i], decide_notifications({batch[i]}, strictness)[0]) << i;
    }
  }
}

// Sets only the fields that matching and labelling need and leaves the others at their defaults.
// Pass an id where a test has to tell which rule matched.
LabelRule rule(MatchKind kind, std::string value, MessageClass cls, std::string id = "r") {
  LabelRule r;
  r.id = std::move(id);
  r.match_kind = kind;
  r.match_value = std::move(value);
  r.label = cls;
  return r;
}

TEST(NotifyDecisionTest, RulesFillOnlyUnclassifiedCandidates) {
  // The value is deliberately untidy. Leading @ signs and letter case do not count, and
  // "mail.shop.example" matches as a subdomain of "shop.example".
  const auto promo = rule(MatchKind::fromDomain, "@@Shop.Example", MessageClass::promotion);
  auto unclassified = candidate("please confirm", "", {}, false, "Shop <deals@mail.shop.example>");
  // The rule supplies the missing class, promotion, and that label then outweighs the phrase
  // "please confirm". Without rules the same candidate is notified because of the phrase, as the
  // next check shows.
  EXPECT_EQ(filter_notifications_by_rules({unclassified}, {promo}, NotifyStrictness::smart)[0],
            (NotifyDecision{false, "smart: 非重要（promotion）"}));
  EXPECT_EQ(filter_notifications({unclassified}, NotifyStrictness::smart)[0].reason,
            "smart: 行动词「please confirm」");
  // The candidate now has a class of its own, so the promotion rule no longer applies although it
  // still matches the sender, and the phrase decides.
  auto classified = unclassified;
  classified.messageClass = MessageClass::important;
  EXPECT_TRUE(
      filter_notifications_by_rules({classified}, {promo}, NotifyStrictness::smart)[0].notify);
}

// One rule against one sender and subject. The table checks only whether the rule matches, so the
// label in each row plays no part.
struct MatchCase {
  const char* name;
  LabelRule rule;
  std::string from;
  std::string subject;
  bool matches;
};

TEST(LabelRuleMatchTest, Table) {
  // Addresses are compared after taking the last angle pair, trimming blanks and folding case, on
  // the rule side as well as the sender's. A domain must be equal or follow a dot:
  // "mail.github.com" ends in ".github.com", while "notgithub.com" does not. A domain value
  // without a dot, such as "localhost", matches nothing. Patterns search anywhere in the subject
  // and respect case. The oversized pattern nests four repeats of up to 100, which multiply to
  // 100,000,000 copies.
  const MatchCase cases[] = {
      {"address with display name, case and blanks",
       rule(MatchKind::fromAddr, " Bot@Example.test ", MessageClass::notification),
       "Bot <  BOT@example.TEST >", "", true},
      {"other address", rule(MatchKind::fromAddr, "bot@example.test", MessageClass::notification),
       "bot2@example.test", "", false},
      {"the last angle pair holds the address",
       rule(MatchKind::fromAddr, "bot@example.test", MessageClass::notification),
       "\"Shop <deals@else.test>\" <bot@example.test>", "", true},
      {"a display name's angle pair is not the address",
       rule(MatchKind::fromAddr, "deals@else.test", MessageClass::notification),
       "\"Shop <deals@else.test>\" <bot@example.test>", "", false},
      {"a rule value is read the same way",
       rule(MatchKind::fromAddr, "Ops <x> <BOT@example.test>", MessageClass::notification),
       "bot@example.test", "", true},
      {"Unicode blanks and letters",
       rule(MatchKind::fromAddr, "\u3000Ärger@Example.test\u00a0", MessageClass::notification),
       "<ärger@example.TEST>", "", true},
      {"domain of the last address",
       rule(MatchKind::fromDomain, "@github.com", MessageClass::notification),
       "x@evil.test <noreply@github.com>", "", true},
      {"subdomain", rule(MatchKind::fromDomain, "@github.com", MessageClass::notification),
       "noreply@mail.github.com", "", true},
      {"same ending without a dot",
       rule(MatchKind::fromDomain, "github.com", MessageClass::notification), "x@notgithub.com", "",
       false},
      {"domain without a dot",
       rule(MatchKind::fromDomain, "@localhost", MessageClass::notification), "x@localhost", "",
       false},
      {"sender without @", rule(MatchKind::fromDomain, "example.test", MessageClass::notification),
       "example.test", "", false},
      {"pattern is case-sensitive",
       rule(MatchKind::subjectRegex, "Invoice \\d+", MessageClass::notification), "a@b.c",
       "your Invoice 42", true},
      {"pattern case", rule(MatchKind::subjectRegex, "Invoice", MessageClass::notification),
       "a@b.c", "invoice", false},
      {"empty pattern matches all", rule(MatchKind::subjectRegex, "", MessageClass::notification),
       "a@b.c", "anything", true},
      {"back-reference is refused",
       rule(MatchKind::subjectRegex, "(a)\\1", MessageClass::notification), "a@b.c", "aa", false},
      {"broken pattern", rule(MatchKind::subjectRegex, "(", MessageClass::notification), "a@b.c",
       "(", false},
      {"program too large",
       rule(MatchKind::subjectRegex, "((((a{1,100}){1,100}){1,100}){1,100})",
            MessageClass::notification),
       "a@b.c", "a", false},
  };
  for (const auto& c : cases) {
    // Each set holds a single rule, so a non-null result can only mean that this rule matched. A
    // pattern that cannot be compiled must end as no match, not as an exception.
    CompiledLabelRules compiled({c.rule});
    EXPECT_EQ(compiled.first_match(c.from, c.subject) != nullptr, c.matches) << c.name;
  }
}

TEST(LabelRuleMatchTest, FirstMatchingRuleInOrderDecides) {
  // The broken pattern comes first to show that a dropped rule does not block those after it. Both
  // "a" and "b" match "x", and "a" wins because it stands earlier, not because of its label.
  CompiledLabelRules compiled({rule(MatchKind::subjectRegex, "(", MessageClass::promotion, "bad"),
                               rule(MatchKind::subjectRegex, "x", MessageClass::newsletter, "a"),
                               rule(MatchKind::subjectRegex, "x", MessageClass::promotion, "b")});
  EXPECT_EQ(compiled.dropped(), 1u);
  ASSERT_NE(compiled.first_match("", "x"), nullptr);
  EXPECT_EQ(compiled.first_match("", "x")->id, "a");
}

TEST(SeedSenderRulesTest, TwentyFiveBuiltinRules) {
  auto rules = seed_sender_rules();
  ASSERT_EQ(rules.size(), 25u);
  // The first and last ids pin the ends of the list. Order matters because the first matching rule
  // decides.
  EXPECT_EQ(rules.front().id, "seed-github");
  EXPECT_EQ(rules.back().id, "seed-juejin");
  for (const auto& r : rules) {
    EXPECT_TRUE(r.builtin) << r.id;
    EXPECT_TRUE(r.account_id.empty()) << r.id;
    EXPECT_EQ(r.hits, 0u) << r.id;
    // Built-in rules come in two shapes: a domain value starting with "@", or a full sender
    // address. A subject pattern among them would fail here.
    if (r.match_kind == MatchKind::fromDomain) {
      EXPECT_TRUE(r.match_value.starts_with("@")) << r.id;
    } else {
      EXPECT_EQ(r.match_kind, MatchKind::fromAddr) << r.id;
      EXPECT_NE(r.match_value.find('@'), std::string::npos) << r.id;
    }
  }
  // These two positions pin the border between labels: index 18 is still a notification rule and
  // index 19 a newsletter rule. Adding or moving a rule before them shifts both indexes.
  EXPECT_EQ(rules[19].label, MessageClass::newsletter);
  EXPECT_EQ(rules[18].label, MessageClass::notification);
  // The rules are moved into the compiled set, so every check on the plain list has to come before
  // this line.
  CompiledLabelRules compiled(std::move(rules));
  EXPECT_EQ(compiled.dropped(), 0u);
  ASSERT_NE(compiled.first_match("GitHub <noreply@github.com>", ""), nullptr);
  EXPECT_EQ(compiled.first_match("GitHub <noreply@github.com>", "")->id, "seed-github");
}

// The steps build on one another, since a single cell carries its state through the whole test.
TEST(NotifyStrictnessCellTest, SmartAtStartRestoreAndPoison) {
  NotifyStrictnessCell cell;
  EXPECT_EQ(cell.get(), NotifyStrictness::smart);
  cell.restore("Smart ");
  EXPECT_EQ(cell.get(), NotifyStrictness::smart);
  // restore takes the stored text form, whereas set takes the enum value, and both are read back
  // through get.
  cell.restore("contactsOnly");
  EXPECT_EQ(cell.get(), NotifyStrictness::contactsOnly);
  ASSERT_TRUE(cell.set(NotifyStrictness::all));
  EXPECT_EQ(cell.get(), NotifyStrictness::all);
  // Poisoning is lasting: get and set both answer with the lock error, and a later restore with a
  // valid name does not bring the cell back.
  cell.poison();
  const AiError lock{"INTERNAL", "lock"};
  EXPECT_EQ(cell.get().error(), lock);
  EXPECT_EQ(cell.set(NotifyStrictness::smart).error(), lock);
  cell.restore("smart");
  EXPECT_EQ(cell.get().error(), lock);
}

}  // namespace
}  // namespace kiv::ai
