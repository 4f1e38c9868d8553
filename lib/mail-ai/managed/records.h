// The records the managed AI service answers with, and their strict
// readers. Text reading refuses a repeated key anywhere; the credit balance
// is read as a document, where a repeated key keeps its last value. Every
// reader skips members it does not name, accepts null nowhere and takes
// integers only as integer literals.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/managed/status_view.h"

namespace kiv::ai::managed {

struct Summary {
  std::int64_t available_micro = 0;
  std::int64_t reserved_micro = 0;
  std::int64_t debt_micro = 0;
};

struct Bucket {
  std::string expires_at;
  std::int64_t approved_micro = 0;
  std::int64_t spent_micro = 0;
  std::int64_t reserved_micro = 0;
  bool usable = false;
};

struct Grant {
  std::string at;
  std::int64_t credits_micro = 0;
};

struct Balance {
  bool enabled = false;
  Summary summary;
  std::vector<Bucket> buckets;
  std::vector<Grant> next_grants;
};

// A catalogue model with its rates taken out of "rates".
using Model = ManagedModelView;

struct Models {
  std::vector<Model> data;
};

struct Transcript {
  std::string text;
};

// What went wrong; callers drop it and report their own error.
using ReadError = std::string;

// A `Balance` from the "data" member of the parsed credit answer (null when
// it had none, which fails).
std::expected<Balance, ReadError> read_balance(const json::Value& data);
// The whole credit answer: one document, repeated keys keeping the last.
std::expected<Balance, ReadError> read_balance_answer(std::string_view body);
// The whole catalogue answer, by text reading.
std::expected<Models, ReadError> read_models(std::string_view body);
// The "data" member of a transcription answer.
std::expected<Transcript, ReadError> read_transcript(const json::Value& data);
// The whole transcription answer: an envelope carrying a `Transcript`.
std::expected<Transcript, ReadError> read_transcript_answer(std::string_view body);
// The whole disclosures answer: an envelope carrying a list.
std::expected<std::vector<MailDataDisclosure>, ReadError> read_disclosures_answer(
    std::string_view body);

}  // namespace kiv::ai::managed
