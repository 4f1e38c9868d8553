// The strict layer against plain nlohmann on a 1 MiB document of small
// records (message envelopes), reading and writing.
//
// On a busy machine wall times wander; instruction counts do not:
//   valgrind --tool=callgrind --toggle-collect='*BM_StrictRecords*' base-json-bench
//      --benchmark_filter='^BM_StrictRecords$' --benchmark_min_time=0.000001
// (the writer benchmarks include one nlohmann parse of the document as setup).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

using kiv::json::Value;

// Serialising the whole list is costly, so the size is checked only when i is a multiple of 256.
// The loop therefore ends with 256 * k + 1 records, at or somewhat above 1 MiB, never below it.
std::string make_document() {
  Value list = Value::array();
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    Value m = Value::object();
    m["id"] = i;
    m["accountId"] = "acct-" + std::to_string(i % 7);
    m["folderId"] = 1000 + i % 13;
    m["uid"] = 50000 + i;
    m["messageId"] = "<" + std::to_string(i) + ".msg@example.test>";
    // The strings are mixed on purpose for the parsers and writers: a multi-byte UTF-8 character
    // here, quotes in fromName, and a newline and tab in preview, which have to be escaped in
    // JSON.
    m["subject"] = "Quarterly report \xE2\x80\x94 part " + std::to_string(i);
    m["fromName"] = "Sender \"" + std::to_string(i % 31) + "\"";
    m["fromAddr"] = "sender" + std::to_string(i % 31) + "@example.test";
    m["to"] = Value::array({"a@example.test", "b@example.test"});
    // The LL suffixes keep the arithmetic in 64 bits; the value does not fit in 32.
    m["date"] = 1700000000000LL + i * 1000LL;
    m["size"] = 2048 + i;
    m["score"] = 0.25 * (i % 9);
    m["preview"] = "Line one\nline two with a tab\tand more text to fill the preview field.";
    m["hasAttachments"] = i % 3 == 0;
    m["flags"] = {{"seen", i % 2 == 0}, {"flagged", false}, {"draft", false}, {"deleted", false}};
    list.push_back(std::move(m));
    if (i % 256 == 0) text = kiv::json::write_ordered(list);
  }
  return kiv::json::write_ordered(list);
}

// The static is built once, on the first call, and every benchmark then reads the same text, so
// their byte rates can be compared.
const std::string& document() {
  static const std::string text = make_document();
  return text;
}

// Built before main so that instruction counts of one benchmark exclude it.
[[maybe_unused]] const std::string& kBuiltEarly = document();

// Both record benchmarks fill this one type, so they pay for the same conversions and allocations.
// The nested flags object is flattened into the four bools at the end.
struct Envelope {
  int64_t id = 0;
  std::string account_id;
  uint32_t folder_id = 0, uid = 0;
  std::string message_id, subject, from_name, from_addr;
  std::vector<std::string> to;
  int64_t date = 0;
  uint64_t size = 0;
  double score = 0;
  std::string preview;
  bool has_attachments = false;
  bool seen = false, flagged = false, draft = false, deleted = false;
};

// Reads every key that make_document writes. The caller finishes the reader with Unknown::refuse,
// so a key added to the document needs a matching read here.
Envelope read_envelope(kiv::json::RecordReader& r) {
  Envelope e;
  e.id = r.required<int64_t>("id");
  e.account_id = r.required<std::string>("accountId");
  e.folder_id = r.required<uint32_t>("folderId");
  e.uid = r.required<uint32_t>("uid");
  e.message_id = r.required<std::string>("messageId");
  e.subject = r.required<std::string>("subject");
  e.from_name = r.required<std::string>("fromName");
  e.from_addr = r.required<std::string>("fromAddr");
  e.to = r.required<std::vector<std::string>>("to");
  e.date = r.required<int64_t>("date");
  e.size = r.required<uint64_t>("size");
  e.score = r.required<double>("score");
  e.preview = r.required<std::string>("preview");
  e.has_attachments = r.required<bool>("hasAttachments");
  // The nested reader writes straight into e through the capture; the returned 0 is not used.
  r.required_record("flags", "MessageFlags", [&](kiv::json::RecordReader& f) {
    e.seen = f.required<bool>("seen");
    e.flagged = f.required<bool>("flagged");
    e.draft = f.required<bool>("draft");
    e.deleted = f.required<bool>("deleted");
    return 0;
  });
  return e;
}

// DoNotOptimize keeps the compiler from dropping a result nobody reads. The bytes are iterations
// times document size, which the library turns into a throughput.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(document()));
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

void BM_StrictParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::json::parse_strict(document()));
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

// The plain counterpart of BM_StrictRecords: parse, then look up each field by key. at() throws on
// a missing key and get() on a wrong kind of value, but extra keys pass unnoticed, a check that
// only the strict version does.
void BM_NlohmannParseAndGet(benchmark::State& state) {
  for (auto _ : state) {
    Value v = Value::parse(document());
    std::vector<Envelope> out;
    out.reserve(v.size());
    for (const Value& m : v) {
      Envelope e;
      e.id = m.at("id").get<int64_t>();
      e.account_id = m.at("accountId").get<std::string>();
      e.folder_id = m.at("folderId").get<uint32_t>();
      e.uid = m.at("uid").get<uint32_t>();
      e.message_id = m.at("messageId").get<std::string>();
      e.subject = m.at("subject").get<std::string>();
      e.from_name = m.at("fromName").get<std::string>();
      e.from_addr = m.at("fromAddr").get<std::string>();
      e.to = m.at("to").get<std::vector<std::string>>();
      e.date = m.at("date").get<int64_t>();
      e.size = m.at("size").get<uint64_t>();
      e.score = m.at("score").get<double>();
      e.preview = m.at("preview").get<std::string>();
      e.has_attachments = m.at("hasAttachments").get<bool>();
      const Value& f = m.at("flags");
      e.seen = f.at("seen").get<bool>();
      e.flagged = f.at("flagged").get<bool>();
      e.draft = f.at("draft").get<bool>();
      e.deleted = f.at("deleted").get<bool>();
      out.push_back(std::move(e));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

// Parsing is inside the timed loop, as in BM_NlohmannParseAndGet, so the two figures compare the
// full way from text to envelopes.
void BM_StrictRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = kiv::json::parse_document(document());
    std::vector<Envelope> out;
    out.reserve(doc->root().size());
    for (size_t i = 0; i < doc->root().size(); ++i) {
      // Each array element gets its own reader, built with the record name, the document and the
      // element's index.
      kiv::json::RecordReader r(doc->root()[i], "MessageEnvelope", &*doc, {i});
      out.push_back(read_envelope(r));
      // finish() is called once per record, after all its fields are read. A refusal marks the
      // benchmark as failed, so a fast figure cannot come from records that were turned down.
      if (!r.finish(kiv::json::Unknown::refuse)) state.SkipWithError("record refused");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

// The parse stands before the timed loop, so only the writing is measured. The rate is based on
// the input document's size, not on the output's length, which gives the three writers a common
// scale.
void BM_NlohmannDump(benchmark::State& state) {
  Value v = Value::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

void BM_WriteOrdered(benchmark::State& state) {
  Value v = Value::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(kiv::json::write_ordered(v));
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

// Same setup as the other two writers, so the gap to BM_WriteOrdered shows what this output form
// costs on the same value.
void BM_WriteSortedCompact(benchmark::State& state) {
  Value v = Value::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(kiv::json::write_sorted_compact(v));
  state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}

// Registration happens during static initialisation, before main runs. A benchmark without such a
// line is compiled but never run.
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseAndGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSortedCompact)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to a main that reads the --benchmark_ flags, such as the filter, and runs the registered
// benchmarks that match.
BENCHMARK_MAIN();
