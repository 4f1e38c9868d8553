// What the managed service's credits, models and mail data terms look like
// to the rest of the program: the status the back end answers and the data
// disclosures a voice or model review shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::ai {

struct MailDataDisclosure {
  std::string review_id, provider, terms_url, retention, deletion, processing_region;
};
struct ManagedModelView {
  std::string id;
  std::vector<MailDataDisclosure> data_policy;
  std::string name;
  bool supports_tools = false;
  std::uint32_t max_input_tokens = 0, max_output_tokens = 0;
  std::int64_t input_rate = 0, output_rate = 0, cache_read_rate = 0, cache_write_rate = 0;
};
struct CreditBucketView {
  std::string expires_at;
  std::int64_t remaining_micro = 0;
};
struct CreditGrantView {
  std::string at;
  std::int64_t credits_micro = 0;
};
struct ManagedStatus {
  bool enabled = false;
  std::int64_t available_micro = 0, reserved_micro = 0, debt_micro = 0;
  std::vector<ManagedModelView> models;
  std::vector<CreditBucketView> buckets;
  std::vector<CreditGrantView> next_grants;
};

}  // namespace kiv::ai
