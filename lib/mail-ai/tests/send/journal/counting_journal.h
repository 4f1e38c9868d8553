// A journal that passes every call on to another and counts the listings of
// whole histories: what shows that a reader looked a key up instead.
#pragma once

#include <memory>

#include "mail-ai/corehost/journal.h"

namespace kiv::ai::testing {

// Stands in for the inner journal wherever an ExecutionJournal is expected, and hands back its
// results and errors unchanged. The lookups read_fact, find_fact and find_facts_by_reference leave
// the count alone, so a count that has not moved after a read means that list_facts was not called
// through this object.
class CountingJournal final : public ExecutionJournal {
 public:
  explicit CountingJournal(std::shared_ptr<ExecutionJournal> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> begin_dispatch(FactRecord record) override {
    return inner_->begin_dispatch(std::move(record));
  }
  std::expected<void, std::string> record_outcome(FactRecord record) override {
    return inner_->record_outcome(std::move(record));
  }
  std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) override {
    // Counted before the inner call, so a listing that fails is counted too.
    ++listings;
    return inner_->list_facts(principal, resource);
  }
  std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                      std::string_view request_ref) override {
    return inner_->read_fact(principal, resource, request_ref);
  }
  std::expected<std::optional<FactRecord>, std::string> find_fact(
      std::string_view principal, std::string_view resource,
      std::string_view request_ref) override {
    return inner_->find_fact(principal, resource, request_ref);
  }
  std::expected<std::vector<FactRecord>, std::string> find_facts_by_reference(
      std::string_view principal, const std::vector<std::string>& references) override {
    return inner_->find_facts_by_reference(principal, references);
  }
  // A plain integer without a lock: calls from several threads at once need ordering by the test.
  int listings = 0;

 private:
  // Shared ownership keeps the wrapped journal alive as long as this object. It must not be null,
  // as each call goes straight through it.
  std::shared_ptr<ExecutionJournal> inner_;
};

}  // namespace kiv::ai::testing
