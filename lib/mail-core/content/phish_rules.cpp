/*
 * Scores a message for signs of phishing by running a fixed table of weighted checks and adding up
 * the weights of those that hit. make_phish_input gathers the sender, Reply-To, subject, start of
 * the plain text and HTML link targets; score_phishing lower-cases subject and body once and hands
 * the input and that text to each rule. Some rules look for phrases in the text, others compare
 * addresses or inspect links. The sorted hits, capped score and level can then be turned into
 * JSON. The rule table is the one piece of shared state and stays constant once built.
 */
#include "mail-core/content/phish_rules.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "mail-core/content/sanitize_text.h"
#include "mail-core/content/text_extract.h"

namespace kiv::mail {
namespace {

using Words = std::span<const std::string_view>;

// The phrase tables are searched for in lower-cased text, so Latin entries must be written in
// lower case or they can never match.
constexpr std::string_view kPayeeChange[] = {"更换收款账户",
                                             "更换收款账号",
                                             "变更收款账户",
                                             "变更收款信息",
                                             "修改收款银行",
                                             "新的收款账户",
                                             "改一下收款",
                                             "新的银行账户",
                                             "change the bank account",
                                             "update your payment account",
                                             "new bank details",
                                             "change payment details"};
constexpr std::string_view kInsistence[] = {"请务必", "务必在", "今日",    "今天",
                                            "截止",   "24小时", "24 小时", "逾期"};
// Matching is exact on bytes, which is why a deadline such as "24 小时内" is listed both with and
// without the space.
constexpr std::string_view kUrgency[] = {
    "紧急",     "急件",   "立刻",        "立即",     "马上",         "尽快",      "抓紧",
    "逾期",     "超时",   "最后期限",    "最后一天", "今天之内",     "24 小时内", "24小时内",
    "两小时内", "urgent", "immediately", "asap",     "final notice", "act now",   "expires"};
constexpr std::string_view kMoneyAndAccount[] = {
    "账号", "账户", "银行", "密码", "验证码", "发票",     "账单",    "欠款",   "货款",
    "合同", "款项", "余额", "支付", "收款",   "password", "account", "invoice"};
constexpr std::string_view kSecrecy[] = {"不要告诉",
                                         "请勿告知",
                                         "不要声张",
                                         "保密",
                                         "切勿泄露",
                                         "不要外传",
                                         "不要与他人",
                                         "仅限本人",
                                         "勿转发",
                                         "do not tell",
                                         "keep this confidential",
                                         "don't share",
                                         "do not forward"};
constexpr std::string_view kCredential[] = {"输入您的密码",
                                            "填写密码",
                                            "验证密码",
                                            "登录密码",
                                            "短信验证码",
                                            "动态验证码",
                                            "银行卡号",
                                            "身份证号",
                                            "安全码",
                                            "cvv",
                                            "cvv2",
                                            "完整卡号",
                                            "enter your password",
                                            "verify your account",
                                            "confirm your password",
                                            "security code",
                                            "card number"};
constexpr std::string_view kOpenOrClick[] = {
    "点击链接",           "点此查看",   "点击此处",
    "请查收附件",         "打开附件",   "下载查看",
    "立即查看",           "click here", "download the attachment",
    "open the attachment"};
constexpr std::string_view kShortDeadline[] = {"紧急", "尽快", "今日",  "今天",
                                               "逾期", "截止", "24小时"};
constexpr std::string_view kGenericGreeting[] = {
    "尊敬的客户", "尊敬的用户",    "亲爱的客户", "敬启者",          "先生/女士",
    "客户朋友",   "dear customer", "dear user",  "valued customer", "sir or madam"};
constexpr std::string_view kMoney[] = {"账户",    "账号",    "银行",     "款项",    "转账",
                                       "付款",    "余额",    "发票",     "账单",    "欠款",
                                       "account", "payment", "transfer", "invoice", "balance"};

// Compared with the whole first label of the sender's domain, after the dots here are dropped:
// "qq.com" is held against a label as "qqcom".
constexpr std::array<std::string_view, 16> kBrands = {
    "paypal", "apple", "google",   "microsoft", "amazon", "alipay",      "taobao", "wechat",
    "icbc",   "ccb",   "cmbchina", "abchina",   "boc",    "bankofchina", "qq.com", "163.com"};
// Searched for as substrings of the display name and of the sender's domain, unlike kBrands, which
// is compared with a whole label.
constexpr std::array<std::string_view, 11> kBrandWords = {"paypal", "apple",  "google", "microsoft",
                                                          "amazon", "alipay", "taobao", "wechat",
                                                          "qq",     "163",    "bank"};

// True at the first word found anywhere in the text, with no regard to word boundaries: "account"
// also matches inside "accounts". An empty entry would match every text.
bool matches(const std::string& t, Words words) {
  for (auto w : words) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

// The piece of an address after its first "@" up to the next one, ASCII
// lower-cased; empty without "@".
std::string domain_piece(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = s.substr(at + 1);
  return text::ascii_lower(rest.substr(0, rest.find('@')));
}

std::string without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// Compares the part of the sender's domain before its first dot with each brand, in a form where
// similar characters coincide. For "paypa1.com" the label is "paypa1"; its skeleton "paypai"
// equals that of "paypal", so the rule hits. An address without "@" is taken as a domain.
bool lookalike_domain(const PhishInput& in) {
  std::string_view addr = in.from_addr;
  size_t at = addr.rfind('@');
  std::string domain =
      text::unicode_lower(text::trim(at == std::string_view::npos ? addr : addr.substr(at + 1)));
  std::string label = domain.substr(0, domain.find('.'));
  if (label.empty()) return false;
  std::string skeleton = brand_skeleton(label);
  std::string plain = without(label, "-_");
  for (auto brand : kBrands) {
    std::string bn = without(brand, ".");
    // Brands of fewer than four characters, such as "ccb" and "boc", are left out of the
    // comparison. A label equal to the brand itself is no imitation of it, but the loop goes on to
    // the other brands.
    if (text::char_count(bn) < 4 || label == bn) continue;
    if (skeleton == brand_skeleton(bn) || plain == bn) return true;
  }
  return false;
}

// Judges a link by its target alone: plain http, a host beginning with 1 or 2 as many numeric
// addresses do, or a bracketed IPv6 host. The prefix test expects lower case, which
// phish_links_from_html provides.
bool link_mismatch(const PhishInput& in) {
  for (const auto& link : in.links) {
    if (link.size() >= 7 && link.starts_with("http://")) return true;
    if (link.find("://1") != std::string::npos || link.find("://2") != std::string::npos) {
      return true;
    }
    size_t scheme = link.find("://");
    // When nothing follows "://", compare starts at the end of the string, which is allowed and
    // yields no match rather than an exception.
    if (scheme != std::string::npos && link.compare(scheme + 3, 1, "[") == 0) return true;
  }
  return false;
}

// Two independent tests: an address written in the display name must agree with the real sender,
// and a brand word in the name must also occur in the sender's domain.
bool display_spoof(const PhishInput& in) {
  std::string_view name = text::trim(in.from_name);
  if (name.find('@') != std::string_view::npos) {
    std::string nd = domain_piece(name);
    if (!nd.empty()) {
      std::string fd = domain_piece(in.from_addr);
      // Containment either way is enough, so a subdomain passes, and so does text trailing the
      // address in the name: "bank.com team" contains "bank.com". An empty sender domain is
      // contained in any string and therefore gives no hit here.
      if (nd.find(fd) == std::string::npos && fd.find(nd) == std::string::npos) return true;
    }
  }
  std::string lname = text::unicode_lower(name);
  std::string fd2 = domain_piece(in.from_addr);
  for (auto word : kBrandWords) {
    // A name "Your Bank" sent from "news.example" hits, since "bank" is missing from the domain.
    // An empty sender domain contains none of the words, so any of them in the name is a hit.
    if (lname.find(word) != std::string::npos && fd2.find(word) == std::string::npos) return true;
  }
  return false;
}

// Needs a domain on both sides; with either one missing there is nothing to compare and the rule
// stays silent.
bool replyto_mismatch(const PhishInput& in) {
  if (text::trim(in.reply_to).empty()) return false;
  std::string fd = domain_piece(in.from_addr);
  std::string rd = domain_piece(in.reply_to);
  if (fd.empty() || rd.empty()) return false;
  // Exact comparison, stricter than in display_spoof: "mail.example.com" and "example.com" count
  // as different.
  return fd != rd;
}

// The views must refer to storage that outlives the table; the entries in rules() use string
// literals. A check gets both the raw input and the lower-cased text and ignores the one it does
// not need.
struct Rule {
  std::string_view id;
  uint8_t weight;
  std::string_view reason;
  std::function<bool(const PhishInput&, const std::string& text)> check;
};

// Built on the first call and reused after that. Phrase rules that combine two lists need a word
// from both, which may stand anywhere in the text. One phrase can serve several rules: "更换收款账户"
// with "逾期" hits both payment-change-account and urgent-deadline, giving 55 + 35 = 90.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"payment-change-account", 55, "要求变更收款账号/银行信息（改账号的合法变更极少走邮件）",
       [](const PhishInput&, const std::string& t) {
         return matches(t, kPayeeChange) && matches(t, kInsistence);
       }},
      {"urgent-deadline", 35, "制造时间压力（限时/紧急/最后期限）",
       [](const PhishInput&, const std::string& t) {
         return matches(t, kUrgency) && matches(t, kMoneyAndAccount);
       }},
      {"secrecy", 30, "要求保密（不要告诉任何人）",
       [](const PhishInput&, const std::string& t) { return matches(t, kSecrecy); }},
      {"credential-request", 40, "索要账号/密码/验证码/银行卡等凭据",
       [](const PhishInput&, const std::string& t) { return matches(t, kCredential); }},
      {"lookalike-domain", 45, "域名与常见品牌形近（字符替换/增删连字符）",
       [](const PhishInput& in, const std::string&) { return lookalike_domain(in); }},
      {"link-mismatch", 40, "链接文字与真实跳转地址不一致",
       [](const PhishInput& in, const std::string&) { return link_mismatch(in); }},
      {"display-spoof", 35, "显示名与发件域不一致（仿冒常见品牌）",
       [](const PhishInput& in, const std::string&) { return display_spoof(in); }},
      {"replyto-mismatch", 35, "Reply-To 与 From 域不一致（回信会到别处）",
       [](const PhishInput& in, const std::string&) { return replyto_mismatch(in); }},
      {"attachment-urge", 25, "催你打开附件/点击链接并伴随时间压力",
       [](const PhishInput&, const std::string& t) {
         return matches(t, kOpenOrClick) && matches(t, kShortDeadline);
       }},
      {"greeting-generic", 20, "泛化称呼（尊敬的客户/用户）却谈具体资金事项",
       [](const PhishInput&, const std::string& t) {
         return matches(t, kGenericGreeting) && matches(t, kMoney);
       }},
  };
  return table;
}

}  // namespace

// Finds link targets by searching the text for "href" instead of parsing the HTML. Everything is
// lower-cased first, so the returned links are lower case too, paths included: fit for matching,
// not for opening. Offsets refer to the lower-cased copy, whose length may differ from that of the
// input.
std::vector<std::string> phish_links_from_html(std::string_view html) {
  std::vector<std::string> links;
  std::string t = text::unicode_lower(html);
  auto skip_ws = [&](size_t p) {
    while (p < t.size()) {
      size_t next = p;
      // The code point is read through a copy of the position, so that p stays on the first
      // character that is not white space.
      if (!text::is_white_space(text::next_code_point(t, next))) break;
      p = next;
    }
    return p;
  };
  size_t pos = 0;
  for (;;) {
    size_t at = t.find("href", pos);
    if (at == std::string::npos) break;
    size_t p = skip_ws(at + 4);
    if (p >= t.size() || t[p] != '=') {
      pos = at + 4;
      continue;
    }
    p = skip_ws(p + 1);
    if (p >= t.size()) break;
    char quote = t[p];
    if (quote != '"' && quote != '\'') {
      // An unquoted value is not collected. The search resumes at the value, which lies past this
      // "href", so the loop still moves forward.
      pos = p;
      continue;
    }
    size_t close = t.find(quote, p + 1);
    // Without a closing quote the value has no known end, and the scan stops with the links found
    // so far.
    if (close == std::string::npos) break;
    std::string_view value = text::trim(std::string_view(t).substr(p + 1, close - p - 1));
    // Relative targets and other schemes such as mailto are dropped. After 64 links the scan runs
    // on to the end but adds no more, which bounds the work of the link rule.
    if (!value.empty() && links.size() < 64 &&
        (value.starts_with("http://") || value.starts_with("https://") ||
         value.starts_with("//"))) {
      links.emplace_back(value);
    }
    pos = close + 1;
  }
  return links;
}

// An absent Reply-To becomes an empty string, which replyto_mismatch reads as no mismatch. A
// message without an HTML part gets no links, even if its plain text contains some.
PhishInput make_phish_input(const ParsedMessage& message) {
  PhishInput in;
  in.from_addr = message.from_addr;
  in.from_name = message.from_name;
  in.reply_to = message.reply_to.value_or("");
  in.subject = message.subject;
  // Limits the text the phrase rules search; a phrase beyond the first 4000 characters is not
  // seen. The links are taken from the whole HTML regardless.
  in.body = std::string(text::take_chars(message_plain_text(message), 4000));
  if (message.html) in.links = phish_links_from_html(*message.html);
  return in;
}

// The line feed keeps a phrase from matching across the end of the subject and the start of the
// body.
std::string phish_text(const PhishInput& input) {
  return text::unicode_lower(input.subject + "\n" + input.body);
}

// Maps look-alike spellings to one form: separators vanish, "0" becomes "o", and "1", "l" and "|"
// become "i". Only skeletons may be compared with each other, since ordinary names change too:
// "google" gives "gogie", and so does "goog1e".
std::string brand_skeleton(std::string_view s) {
  std::string mapped;
  char32_t last = 0;
  bool any = false;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = text::next_code_point(s, pos);
    if (c == '-' || c == '.' || c == '_') continue;
    if (c == '0') c = 'o';
    if (c == '1' || c == 'i' || c == 'l' || c == '|') c = 'i';
    // Runs shrink to one character after the mapping, so "o0" counts as a run. A skipped separator
    // does not reset `last`, hence "o-o" also becomes "o".
    if (any && c == last) continue;
    text::append_utf8(mapped, c);
    last = c;
    any = true;
  }
  return mapped;
}

// Runs all rules without stopping early, so the hits give the full explanation even when the score
// is already at its cap.
PhishScore score_phishing(const PhishInput& input) {
  const std::string t = phish_text(input);
  PhishScore result;
  for (const auto& rule : rules()) {
    if (rule.check(input, t)) {
      result.hits.push_back({std::string(rule.id), rule.weight, std::string(rule.reason)});
    }
  }
  // Heaviest first, equal weights by id, so the order does not depend on the table: of the rules
  // weighing 35, display-spoof comes before replyto-mismatch and urgent-deadline.
  std::stable_sort(result.hits.begin(), result.hits.end(), [](const auto& a, const auto& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.id < b.id;
  });
  int sum = 0;
  for (const auto& h : result.hits) sum += h.weight;
  result.score = std::min(sum, 100);
  // Below 40 is None, 40 to 69 Warn, from 70 Alert. A single credential-request (40) already
  // warns, while urgent-deadline alone (35) does not; together they make 75, an alert.
  // should_review uses the same limit as Alert, so the two must change together.
  result.level = sum < 40 ? PhishLevel::None : sum < 70 ? PhishLevel::Warn : PhishLevel::Alert;
  result.should_review = sum >= 70;
  return result;
}

// None and any value outside the enum both give "none".
std::string_view phish_level_name(PhishLevel level) {
  switch (level) {
    case PhishLevel::Warn:
      return "warn";
    case PhishLevel::Alert:
      return "alert";
    default:
      return "none";
  }
}

json::Value phish_score_json(const PhishScore& score) {
  json::Value hits = json::Value::array();
  for (const auto& h : score.hits) {
    hits.push_back({{"id", h.id}, {"weight", h.weight}, {"reason", h.reason}});
  }
  // The score is capped at 100 while the hits keep their full weights, so the listed weights may
  // add up to more than the score.
  return {{"score", score.score},
          {"level", phish_level_name(score.level)},
          {"hits", std::move(hits)},
          {"shouldReview", score.should_review}};
}

}  // namespace kiv::mail
