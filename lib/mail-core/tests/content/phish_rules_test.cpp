/*
 * Checks which phishing rules fire for a given mail, in what order, and how their points become a
 * level and a review flag. The scoring tests fill a PhishInput by hand, pass it to score_phishing
 * and compare the ids of the hits, so an extra rule that fires fails a test just as a missing one
 * does. The other tests cover the steps that prepare the input: collecting links from HTML,
 * cutting the body to its limit, and folding names so that lookalikes compare equal.
 */
#include "mail-core/content/phish_rules.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kiv::mail {
namespace {

// Keeps the order of the hits, so comparing the result also checks the order in which rules are
// reported.
std::vector<std::string> ids(const PhishScore& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hits) out.push_back(h.id);
  return out;
}

// The sender is a neutral address, and display name, reply address and links stay empty, so only
// the wording of subject and body can add points.
PhishInput text_input(std::string subject, std::string body) {
  PhishInput in;
  in.from_addr = "a@example.test";
  in.subject = std::move(subject);
  in.body = std::move(body);
  return in;
}

TEST(PhishRules, NothingFires) {
  PhishScore s = score_phishing(text_input("Lunch", "See you at noon."));
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(s.level, PhishLevel::None);
  EXPECT_TRUE(s.hits.empty());
  EXPECT_FALSE(s.should_review);
  // With no hits the array is still written, as [], and the keys must come in exactly this order.
  EXPECT_EQ(json::write_ordered(phish_score_json(s)),
            R"({"score":0,"level":"none","hits":[],"shouldReview":false})");
}

TEST(PhishRules, Levels) {
  struct Case {
    const char* name;
    std::string subject;
    std::string body;
    std::vector<std::string> hits;
    int score;
    PhishLevel level;
    bool review;
  };
  // Points add up: 55 for the payee change and 35 for urgency give 90. The rows at 35, 40, 55 and
  // 70 pin the limits: 40 is the first Warn shown, 70 is already Alert, and only the Alert rows
  // ask for review. The word 今天 alone does not count as urgent, and a generic greeting scores only
  // with a money word such as "balance" beside it.
  const Case cases[] = {
      {"payee change alone",
       "",
       "请更换收款账户，今天",
       {"payment-change-account"},
       55,
       PhishLevel::Warn,
       false},
      {"payee change and urgency",
       "紧急",
       "请更换收款账户，今天",
       {"payment-change-account", "urgent-deadline"},
       90,
       PhishLevel::Alert,
       true},
      {"credential request is exactly 40",
       "",
       "please enter your password",
       {"credential-request"},
       40,
       PhishLevel::Warn,
       false},
      {"exactly 70",
       "",
       "Enter your password and keep this confidential",
       {"credential-request", "secrecy"},
       70,
       PhishLevel::Alert,
       true},
      {"keywords in any case",
       "URGENT",
       "your INVOICE",
       {"urgent-deadline"},
       35,
       PhishLevel::None,
       false},
      {"attachment urge", "", "Click here 今天", {"attachment-urge"}, 25, PhishLevel::None, false},
      {"generic greeting with money",
       "",
       "Dear Customer, your balance",
       {"greeting-generic"},
       20,
       PhishLevel::None,
       false},
      {"greeting without money", "", "Dear customer, hello", {}, 0, PhishLevel::None, false},
  };
  for (const auto& c : cases) {
    PhishScore s = score_phishing(text_input(c.subject, c.body));
    EXPECT_EQ(ids(s), c.hits) << c.name;
    EXPECT_EQ(s.score, c.score) << c.name;
    EXPECT_EQ(s.level, c.level) << c.name;
    EXPECT_EQ(s.should_review, c.review) << c.name;
  }
}

TEST(PhishRules, AllTenFire) {
  PhishInput in;
  in.from_addr = "service@paypa1.test";
  in.from_name = "PayPal Service <help@other.test>";
  in.reply_to = "x@elsewhere.test";
  in.subject = "紧急";
  in.body = "尊敬的客户：请更换收款账户，今天截止。请输入您的密码，不要告诉任何人，点击链接。账户";
  in.links = {"http://login.test/"};
  PhishScore s = score_phishing(in);
  // The order is that of the rules, not of the text: the greeting opens the body but is reported
  // last.
  EXPECT_EQ(ids(s), (std::vector<std::string>{
                        "payment-change-account", "lookalike-domain", "credential-request",
                        "link-mismatch", "display-spoof", "replyto-mismatch", "urgent-deadline",
                        "secrecy", "attachment-urge", "greeting-generic"}));
  // The total is capped. The six wording rules alone would make 55 + 40 + 35 + 30 + 25 + 20 = 205.
  EXPECT_EQ(s.score, 100);
  EXPECT_EQ(s.level, PhishLevel::Alert);
  EXPECT_TRUE(s.should_review);
  EXPECT_EQ(s.hits[0].reason, "要求变更收款账号/银行信息（改账号的合法变更极少走邮件）");
}

TEST(PhishRules, SenderRules) {
  struct Case {
    const char* from_addr;
    const char* from_name;
    const char* reply_to;
    std::vector<std::string> hits;
  };
  // Subject and body are empty here, so only sender rules can fire. The real brand domain passes
  // where its lookalike is caught. Domains are compared without regard to case, and a reply
  // address without a domain, like "nobody", is no mismatch.
  const Case cases[] = {
      {"a@paypa1.com", "", "", {"lookalike-domain"}},
      {"a@pay-pal.com", "", "", {"lookalike-domain"}},
      {"a@paypal.com", "", "", {}},
      {"a@mail.paypa1.com", "", "", {}},
      {"a@g00gle.com", "", "", {"lookalike-domain"}},
      {"a@qq-com.test", "", "", {"lookalike-domain"}},
      {"a@163-com.test", "", "", {"lookalike-domain"}},
      {"a@boc.test", "", "", {}},
      {"a@corp.test", "Bob <bob@unrelated.test>", "", {"display-spoof"}},
      {"a@corp.test", "Bob <bob@CORP.test>", "", {}},
      {"a@corp.test", "PayPal Service", "", {"display-spoof"}},
      {"a@paypal.com", "PayPal Service", "", {}},
      {"a@corp.test", "", "b@other.test", {"replyto-mismatch"}},
      {"a@corp.test", "", "b@CORP.TEST", {}},
      {"a@corp.test", "", "nobody", {}},
  };
  for (const auto& c : cases) {
    PhishInput in;
    in.from_addr = c.from_addr;
    in.from_name = c.from_name;
    in.reply_to = c.reply_to;
    EXPECT_EQ(ids(score_phishing(in)), c.hits) << c.from_addr << " / " << c.from_name;
  }
}

TEST(PhishRules, Links) {
  // Attribute names match in any case, spaces around the equals sign and inside the quotes are
  // allowed, and scheme and host come out in lower case. The mailto link and the unquoted x are
  // left out.
  EXPECT_EQ(
      phish_links_from_html("<a HREF = \"HTTP://A.test/x\">x</a><a href='https://b.test'> </a>"
                            "<a href=\"mailto:x\"></a><a href=\"//c.test\"></a><a href=x></a>"
                            "<link href=\"  https://d.test  \">"),
      (std::vector<std::string>{"http://a.test/x", "https://b.test", "//c.test",
                                "https://d.test"}));
  // A value whose closing quote is missing is dropped, and the links before it are kept.
  EXPECT_EQ(phish_links_from_html("<a href=\"https://a.test\"></a><a href=\"https://b"),
            (std::vector<std::string>{"https://a.test"}));
  std::string many;
  for (int i = 0; i < 70; ++i) many += "<a href=\"https://x.test/" + std::to_string(i) + "\">";
  // Collection stops at 64 links, so the last 6 of the 70 are not returned.
  EXPECT_EQ(phish_links_from_html(many).size(), 64u);

  const std::pair<const char*, bool> cases[] = {
      {"http://a.test/", true}, {"https://1.2.3.4/", true}, {"https://2001.test/", true},
      {"https://[::1]/", true}, {"https://a.test/", false}, {"//a.test/", false},
  };
  for (const auto& [link, fires] : cases) {
    PhishInput in;
    in.links = {link};
    EXPECT_EQ(!score_phishing(in).hits.empty(), fires) << link;
  }
}

TEST(PhishRules, InputAndSkeleton) {
  ParsedMessage m;
  m.from_addr = "a@b";
  m.reply_to = "r@c";
  // The text is 5004 bytes, so the cut to 4000 removes "tail" as well. Links still come from the
  // HTML even though the body comes from the text.
  m.text = std::string(5000, 'x') + "tail";
  m.html = "<a href=\"http://q.test\">";
  PhishInput in = make_phish_input(m);
  EXPECT_EQ(in.body.size(), 4000u);
  EXPECT_EQ(in.reply_to, "r@c");
  EXPECT_EQ(in.links, (std::vector<std::string>{"http://q.test"}));
  m.text.reset();
  m.html = "<p>" + std::string(4100, 'y') + "</p>";
  // Without a text body the HTML is rendered first and cut afterwards, so tags use up none of the
  // 4000 characters.
  EXPECT_EQ(make_phish_input(m).body, std::string(4000, 'y'));
  EXPECT_TRUE(make_phish_input(m).links.empty());
  // The digit 1 and the letter l both fold to i, and 0 folds to o. Repeats then shrink to one, so
  // "google" becomes "gogie" and the ending "|l1" a single i.
  EXPECT_EQ(brand_skeleton("paypa1"), "paypai");
  EXPECT_EQ(brand_skeleton("paypal"), "paypai");
  EXPECT_EQ(brand_skeleton("g00gle"), brand_skeleton("google"));
  EXPECT_EQ(brand_skeleton("google"), "gogie");
  EXPECT_EQ(brand_skeleton("a-b.c_d|l1"), "abcdi");
  // Subject and body are joined by a newline, and lower-casing reaches beyond ASCII.
  EXPECT_EQ(phish_text(text_input("ÀB", "Ĳ")), "àb\nĳ");
}

}  // namespace
}  // namespace kiv::mail
