// Heuristic phishing rules: ten fixed checks over sender, reply address,
// subject, body text and links, turned into a score, a level and a review flag
// before any model is asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-core/content/message.h"

namespace kiv::mail {

struct PhishInput {
  std::string from_addr;
  std::string from_name;
  std::string reply_to;
  std::string subject;
  std::string body;                // at most 4000 characters
  std::vector<std::string> links;  // at most 64
};

// The input of a parsed message: its plain text cut to 4000 characters and
// the links of its HTML body.
PhishInput make_phish_input(const ParsedMessage& message);

// Up to 64 quoted http, https or protocol-relative href targets, lower-cased.
std::vector<std::string> phish_links_from_html(std::string_view html);

enum class PhishLevel { None, Warn, Alert };

struct PhishHit {
  std::string id;
  uint8_t weight = 0;
  std::string reason;
  bool operator==(const PhishHit&) const = default;
};

struct PhishScore {
  int score = 0;
  PhishLevel level = PhishLevel::None;
  std::vector<PhishHit> hits;
  bool should_review = false;
};

PhishScore score_phishing(const PhishInput& input);

// subject + "\n" + body, with full Unicode lower-casing.
std::string phish_text(const PhishInput& input);

std::string brand_skeleton(std::string_view s);

std::string_view phish_level_name(PhishLevel level);

// {"score", "level", "hits": [{"id", "weight", "reason"}], "shouldReview"}
json::Value phish_score_json(const PhishScore& score);

}  // namespace kiv::mail
