// The stored text of a journal record: what reads, what is refused, and
// the writer's output checked by an independent JSON reader (Python's,
// keeping every key pair in order).
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "mail-ai/send/journal/fact_record.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::ai {
namespace {

using json::Value;

// The text of a default record: empty strings, zero numbers, null for absent optional values, and
// the state "dispatched". The comparison is byte for byte, so key order and the lack of spaces
// count. A new field has to be added here and to KEYS in the Python checker.
constexpr std::string_view kEmptyWritten =
    R"({"request_ref":"","kind":"","authorization":"","state":"dispatched","principal":"",)"
    R"("environment":"","resource":"","epoch":0,"operation":"","session_id":"","request_hash":"",)"
    R"("idempotency_uuid":"","server_request_id":null,"effect_id":null,"http_status":null,)"
    R"("attempt":0,"prompt_tokens":null,"completion_tokens":null,"audit":null,"reconciliation":null})";

// Sets each of the twenty fields, mostly to something other than its default, so a field lost on
// writing or reading shows up in the round trip.
FactRecord full_record() {
  FactRecord f;
  // A quote, a backslash, a line break and a control character must all be escaped. A raw line
  // break would also split the record in the line-based file given to Python.
  f.request_ref = "req-\"1\"\\\n\x01";
  f.kind = "model";
  f.authorization = "managed";
  f.state = FactState::pending_unknown;
  f.principal = "alice@example.test";
  f.environment = "production";
  f.resource = "mailbox:1";
  // This is 2^64 - 1, the largest unsigned 64-bit value; the read table refuses the number one
  // above it.
  f.epoch = 18446744073709551615u;
  f.operation = "rewrite";
  f.session_id = "s-1";
  f.request_hash = "abc";
  f.idempotency_uuid = "0b1f6c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  f.server_request_id = "srv-9";
  f.effect_id = "eff \u00e9\u4e2d";
  // The largest value that fits in 16 bits, the upper end of what the reader accepts for a status.
  f.http_status = 65535;
  f.attempt = 2;
  // Zero tokens is a known count and must come back as 0, not as the null of an absent count.
  f.prompt_tokens = 0;
  f.completion_tokens = 7;
  // The keys are given out of order at both levels, so that the sorted output is the writer's work
  // and not the input's.
  f.audit = Value{{"z", 1}, {"b", Value{{"y", true}, {"a", nullptr}}}, {"a", Value::array({3, 1})}};
  f.reconciliation = Value{{"status", "done"}, {"at", 5}};
  return f;
}

// Compares the written texts, so a difference that the writer does not put into the text goes
// unnoticed here.
bool same(const FactRecord& a, const FactRecord& b) {
  return write_fact_record(a) == write_fact_record(b);
}

TEST(FactRecordText, EmptyObjectReadsAbsentAndWritesAllTwentyKeys) {
  auto read = parse_fact_record("{}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->state, FactState::dispatched);
  EXPECT_EQ(read->epoch, 0u);
  EXPECT_FALSE(read->http_status);
  EXPECT_FALSE(read->audit);
  EXPECT_EQ(write_fact_record(*read), kEmptyWritten);
  // A record read from "{}" and one built in code must give the same text, which keeps the
  // reader's defaults in step with those of the struct.
  EXPECT_EQ(write_fact_record(FactRecord{}), kEmptyWritten);
}

TEST(FactRecordText, FullRecordRoundTrips) {
  const FactRecord f = full_record();
  const std::string text = write_fact_record(f);
  auto back = parse_fact_record(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_fact_record(*back), text);
  EXPECT_EQ(back->epoch, f.epoch);
  EXPECT_EQ(back->http_status, 65535);
  EXPECT_EQ(back->prompt_tokens, 0u);
  // The nested keys come sorted at every depth.
  EXPECT_NE(text.find(R"("audit":{"a":[3,1],"b":{"a":null,"y":true},"z":1})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("reconciliation":{"at":5,"status":"done"})"), std::string::npos);
}

// Each row gives an input, whether it must be read and, for some refusals, a part of the error
// message that must appear.
TEST(FactRecordText, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string_view error_part = {};
  };
  // Several rows sit on a limit: status 65535 reads and 70000 does not; epoch 18446744073709551616
  // is 2^64, one too many. A list of twenty items fills all fields and a twenty-first is refused.
  // In "{} {}" the second object starts at column 4, which the error must name.
  const Case cases[] = {
      {R"({"kind":"model","extra":{"deep":[[[[1]]]],"x":null},"other":[1,2]})", true},
      {R"({"state":"failed","state":"failed"})", false, "duplicate field `state`"},
      {R"({"extra":1,"extra":2})", false, "duplicate field `extra`"},
      {R"({"state":"finished"})", false,
       "dispatched`, `response_received`, `completed`, `rejected`, `cancelled`, "
       "`pending_unknown`, `failed`, `succeeded`, `queued"},
      {R"({"state":{"completed":null}})", true},
      {R"({"state":null})", false},
      {R"({"http_status":70000})", false, "u16"},
      {R"({"http_status":null})", true},
      {R"({"http_status":65535})", true},
      {R"({"epoch":-1})", false},
      {R"({"attempt":1.5})", false},
      {R"({"epoch":18446744073709551616})", false},
      {R"({"epoch":"1"})", false},
      {R"({"principal":null})", false},
      {R"({"principal":""})", true},
      {R"({"server_request_id":null,"effect_id":"e"})", true},
      {R"({"server_request_id":5})", false},
      {R"({"prompt_tokens":-3})", false},
      {R"({"audit":null,"reconciliation":[1,"x"]})", true},
      {R"({} {})", false, "line 1 column 4"},
      {R"({}x)", false},
      {"{}\n \t\r", true},
      {"{}\f", false},
      {R"([])", true},
      {R"(["r","model","byok","completed","p","e","res",3])", true},
      {R"(["r","model","byok","completed","p","e","res",3,"op","s","h","u",null,null,200,1,5,6,{},null])",
       true},
      {R"(["r","model","byok","completed","p","e","res",3,"op","s","h","u",null,null,200,1,5,6,{},null,0])",
       false},
      {R"("record")", false},
      {R"(null)", false},
      {"", false},
      {R"({"kind":)", false},
  };
  for (const auto& c : cases) {
    auto read = parse_fact_record(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error());
    // A refusal without an expected message part is checked only for being refused.
    if (!read && !c.error_part.empty()) {
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(FactRecordText, AbsentAndUnknownKeysReadAsTheirDefaults) {
  auto missing = parse_fact_record(R"({"kind":"smtp"})");
  auto extra = parse_fact_record(R"({"kind":"smtp","note":{"a":[1,{"b":2}]}})");
  ASSERT_TRUE(missing && extra);
  EXPECT_TRUE(same(*missing, *extra));
  // An unknown key is accepted on reading but not kept, so writing the record again drops it.
  EXPECT_EQ(write_fact_record(*extra).find("note"), std::string::npos);
  EXPECT_EQ(missing->principal, "");

  // In the list form the position names the field, in the order of the written keys. Five items
  // fill request_ref to principal, and the rest, such as resource, keep their defaults.
  auto array = parse_fact_record(R"(["r","background","","queued","p"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->request_ref, "r");
  EXPECT_EQ(array->kind, "background");
  EXPECT_EQ(array->state, FactState::queued);
  EXPECT_EQ(array->principal, "p");
  EXPECT_EQ(array->resource, "");

  // A state may also be written as an object whose one key is the state's name with the value
  // null; it reads the same as the plain string.
  auto named = parse_fact_record(R"({"state":{"succeeded":null}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->state, FactState::succeeded);
}

TEST(FactRecordText, ReadFromAParsedValueFollowsTheSameRules) {
  const FactRecord f = full_record();
  // Parses the text into a general JSON value first and reads the record from that, so this path
  // must give the same fields as reading the text directly.
  auto value = json::parse_strict(write_fact_record(f));
  ASSERT_TRUE(value);
  auto back = read_fact_record(*value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same(*back, f));
  // The refusals must hold here as well: a negative epoch and a null for a plain string field.
  EXPECT_FALSE(read_fact_record(Value{{"epoch", -1}}));
  EXPECT_FALSE(read_fact_record(Value{{"principal", nullptr}}));
}

// Python's reader, keeping every pair: the written text must be one compact
// object with the twenty keys in order, sorted keys inside `audit` and
// `reconciliation`, and must re-serialise byte for byte; duplicate keys in
// the inputs are those Python sees too.
constexpr std::string_view kChecker = R"PY(
import json, sys
KEYS = ["request_ref","kind","authorization","state","principal","environment","resource",
        "epoch","operation","session_id","request_hash","idempotency_uuid","server_request_id",
        "effect_id","http_status","attempt","prompt_tokens","completion_tokens","audit",
        "reconciliation"]
def pairs(p):
    return ("obj", p)
def plain(v):
    if isinstance(v, tuple):
        keys = [k for k, _ in v[1]]
        return {"sorted": keys == sorted(keys), "dups": len(keys) != len(set(keys)),
                "items": [(k, plain(x)) for k, x in v[1]]}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v
def all_sorted(v):
    if isinstance(v, dict):
        return v["sorted"] and all(all_sorted(x) for _, x in v["items"])
    if isinstance(v, list):
        return all(all_sorted(x) for x in v)
    return True
def dump(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(x) for k, x in v["items"]) + "}"
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if not line:
        continue
    kind, text = line.split(" ", 1)
    v = plain(json.loads(text, object_pairs_hook=pairs))
    if kind == "written":
        keys = [k for k, _ in v["items"]]
        nested = dict(v["items"])
        ok = (keys == KEYS and dump(v) == text and all_sorted(nested["audit"])
              and all_sorted(nested["reconciliation"]))
        print("ok" if ok else "bad " + text)
    else:
        print("dups" if v["dups"] else "nodups")
)PY";

TEST(FactRecordText, WrittenTextReadsTheSameInPython) {
  auto dir = kiv::testing::TempDir::create("kiv-fact");
  ASSERT_TRUE(dir) << dir.error();
  FactRecord unicode = full_record();
  // Adds characters on which JSON writers differ. The checker's re-serialised text leaves U+2028,
  // 0x7f and the slash as they are and escapes the control characters, so the writer must do the
  // same.
  unicode.operation = "\u2028 \x7f \x1f\t\b\f\r /";
  std::string lines;
  for (const FactRecord& f : {FactRecord{}, full_record(), unicode}) {
    // The checker splits each line at its first space: the word before it selects the check, and
    // the rest is the JSON text.
    lines += "written " + write_fact_record(f) + "\n";
  }
  // The first input repeats a key and the second does not, so the checker has to give one answer
  // of each kind.
  const std::string dup_inputs[] = {R"({"state":"failed","state":"failed"})",
                                    R"({"state":"failed","kind":"x"})"};
  for (const auto& input : dup_inputs) lines += "input " + input + "\n";
  ASSERT_TRUE(kiv::testing::write_file(*dir / "facts.txt", lines));
  ASSERT_TRUE(kiv::testing::write_file(*dir / "check.py", kChecker));
  auto run = kiv::testing::run_checked(
      {"/usr/bin/python3", (*dir / "check.py").string(), (*dir / "facts.txt").string()},
      {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"});
  ASSERT_TRUE(run) << run.error();
  // One line per input line, in the same order: three written records that pass, then the input
  // with a repeated key and the one without.
  EXPECT_EQ(*run, "ok\nok\nok\ndups\nnodups\n");
  // Our reader refuses exactly the input Python found a duplicate in.
  EXPECT_FALSE(parse_fact_record(dup_inputs[0]));
  EXPECT_TRUE(parse_fact_record(dup_inputs[1]));
}

}  // namespace
}  // namespace kiv::ai
