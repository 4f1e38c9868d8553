// The stored text of one journal record: compact JSON with the twenty keys
// in declaration order, read back strictly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "mail-ai/corehost/journal.h"

namespace kiv::ai {

// Every key always written, absent values as null, `audit` and
// `reconciliation` with sorted keys. Never fails.
std::string write_fact_record(const FactRecord& record);

// Exactly one object (or the array form in declaration order), unknown keys
// skipped, a repeated key refused; the error text carries line and column.
std::expected<FactRecord, std::string> parse_fact_record(std::string_view text);

// The same field rules on a value already parsed.
std::expected<FactRecord, std::string> read_fact_record(const json::Value& value);

}  // namespace kiv::ai
