// The token figure every budget check of a product call compares against:
// a cheap count of characters and words, no model tokenizer.
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv-core-model/model_request.h"

namespace kiv::runtime {

// What the request builders receive for one provider request: the
// conversation and the tool definitions.
using ConversationRequest = model::ModelRequest;

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual std::uint64_t estimate_text(std::string_view text) const = 0;
  virtual std::uint64_t estimate_request(const ConversationRequest& request) const = 0;
};

// max(characters / 4, words) + 1, and 1 for blank text; a request is the sum
// over its conversation of role + content + 4. Tools are not counted.
class CharWordEstimator final : public TokenEstimator {
 public:
  std::uint64_t estimate_text(std::string_view text) const override;
  std::uint64_t estimate_request(const ConversationRequest& request) const override;
};

}  // namespace kiv::runtime
