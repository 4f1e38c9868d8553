// The ports the AI benches stand in for: a journal that keeps every fact in
// memory, a secret store that always holds one key, and one AI mailbox.
// They hold no checks, so a bench times the core host, not its fakes.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/account/client.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/send/journal/host_installation.h"

namespace kiv::ai::bench {

class MemoryFacts final : public ExecutionJournal {
 public:
  std::expected<void, std::string> begin_dispatch(FactRecord record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    return {};
  }
  std::expected<void, std::string> record_outcome(FactRecord record) override {
    std::lock_guard lock(mutex_);
    for (auto& r : records_) {
      if (r.request_ref == record.request_ref) r = record;
    }
    return {};
  }
  std::expected<std::vector<FactRecord>, std::string> list_facts(std::string_view,
                                                                 std::string_view) override {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::optional<FactRecord> read_fact(std::string_view, std::string_view,
                                      std::string_view request_ref) override {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.request_ref == request_ref) return r;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<FactRecord> records_;
};

// One key for every provider, bound to no origin (each use binds it anew).
class FixedKey final : public SecretPort {
 public:
  std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const override {
    if (account.starts_with("ai-origin.")) return std::nullopt;
    return std::optional<std::string>("sk-bench-0123456789");
  }
  std::expected<void, std::string> set(std::string_view, std::string_view) const override {
    return {};
  }
  std::expected<void, std::string> remove(std::string_view) const override { return {}; }
};

class OneMailbox final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    return std::vector<std::string>{"acc1"};
  }
};

}  // namespace kiv::ai::bench
