// Validations per second of a typical tool-argument object (20 members,
// nested arrays) against its compiled schema, and the cost of compiling it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kiv-core-tools/json_schema.h"

namespace {

using kiv::json::Value;

// The text is parsed on the first call alone and every later call returns the same object. The
// compile benchmark calls this on each pass, so its figure holds at most one parse. Initialising a
// local static is thread-safe, so several benchmark threads may get here together.
const Value& tool_schema() {
  // With "additionalProperties" false, a member added to the arguments below must be declared here
  // as well, or the object stops being valid.
  static const Value schema = Value::parse(R"({
    "type": "object",
    "additionalProperties": false,
    "required": ["account_id", "folder", "query", "limit"],
    "$defs": {
      "address": {"type": "object", "required": ["email"], "additionalProperties": false,
                  "properties": {"name": {"type": "string", "maxLength": 200},
                                 "email": {"type": "string", "format": "email"}}}
    },
    "properties": {
      "account_id": {"type": "string", "pattern": "^[a-z0-9-]{1,64}$"},
      "folder": {"type": "string", "minLength": 1},
      "query": {"type": "string", "maxLength": 2000},
      "limit": {"type": "integer", "minimum": 1, "maximum": 500},
      "offset": {"type": "integer", "minimum": 0},
      "unread_only": {"type": "boolean"},
      "flagged": {"type": "boolean"},
      "since": {"type": "string", "format": "date-time"},
      "until": {"type": "string", "format": "date"},
      "labels": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "maxItems": 50},
      "from": {"type": "array", "items": {"$ref": "#/$defs/address"}},
      "to": {"type": "array", "items": {"$ref": "#/$defs/address"}},
      "sort": {"enum": ["date", "relevance", "sender"]},
      "order": {"enum": ["asc", "desc"]},
      "thread_ids": {"type": "array", "items": {"type": "integer"}, "maxItems": 100},
      "min_score": {"type": "number", "exclusiveMinimum": 0, "maximum": 1},
      "language": {"type": "string", "pattern": "^[a-z]{2}(-[A-Z]{2})?$"},
      "attachments": {"type": "object", "properties": {
          "required": {"type": "boolean"},
          "types": {"type": "array", "items": {"type": "string", "maxLength": 100}}}},
      "ranges": {"type": "array", "items": {"type": "array", "prefixItems": [
          {"type": "integer"}, {"type": "integer"}], "items": false}},
      "request_id": {"type": "string", "format": "uuid"}
    }
  })");
  return schema;
}

const Value& tool_arguments() {
  // These values have to stay valid against the schema, because the timed loop looks at no verdict
  // and a rejected object would be timed like an accepted one. For example, [0, 10] fills both
  // "prefixItems" and "items": false permits no third element, while 0.35 lies above the exclusive
  // minimum 0 and below 1.
  static const Value arguments = Value::parse(R"({
    "account_id": "acct-42", "folder": "INBOX", "query": "quarterly report budget",
    "limit": 50, "offset": 100, "unread_only": true, "flagged": false,
    "since": "2026-01-01T00:00:00Z", "until": "2026-12-31",
    "labels": ["work", "finance", "q4", "important"],
    "from": [{"name": "Ada", "email": "ada@example.com"}, {"email": "bob@example.org"}],
    "to": [{"name": "Team", "email": "team@example.com"}],
    "sort": "relevance", "order": "desc", "thread_ids": [1, 2, 3, 5, 8, 13, 21, 34],
    "min_score": 0.35, "language": "en-GB",
    "attachments": {"required": true, "types": ["application/pdf", "text/csv"]},
    "ranges": [[0, 10], [20, 30], [40, 50]],
    "request_id": "2eb8aa08-aa98-11ea-b4aa-73b441d16380"
  })");
  return arguments;
}

// Each benchmark thread runs this whole function, so each compiles its own schema before its loop
// starts, while all of them read the one shared arguments object.
void BM_ValidateToolArguments(benchmark::State& state) {
  const auto compiled = kiv::tools::compile_schema(tool_schema());
  if (!compiled) {
    // SkipWithError only marks the run as failed and does not leave the function. The return keeps
    // the loop from dereferencing an empty result.
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  const Value& arguments = tool_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(compiled->is_valid(arguments));
  // One iteration is one validation, so the reported items per second are validations per second.
  state.SetItemsProcessed(state.iterations());
}
// The thread count doubles from 1 up to 4, giving runs with 1, 2 and 4 threads.
BENCHMARK(BM_ValidateToolArguments)->ThreadRange(1, 4);

void BM_CompileToolSchema(benchmark::State& state) {
  // The compiled schema is a temporary that dies at the end of the statement, so each pass pays
  // for building it and for destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(kiv::tools::compile_schema(tool_schema()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileToolSchema);

}  // namespace

BENCHMARK_MAIN();
