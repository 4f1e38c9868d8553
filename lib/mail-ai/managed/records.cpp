/*
 * Turns the managed service's JSON answers into typed records. Each reader wraps one object in
 * `Fields`, pulls out its members one by one and ends with `done`, which gives either the filled
 * record or the first fault met. Nested objects and lists are read by passing another reader to
 * `record` or `list`, and each level puts its own place in front of the error text. Answers enter
 * as text through the functions that take a body, which parse first and then hand the value to
 * these readers.
 */
#include "mail-ai/managed/records.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/json.h"

namespace kiv::ai::managed {
namespace {

using json::Value;

// The members of one record, read in table order. After the first fault
// every read is a no-op returning a default, so readers stay flat.
class Fields {
 public:
  // The value is kept by reference and must outlive this object. A value that is not an object
  // faults here, so `take` never looks up a key in a number, a list or null.
  Fields(const Value& value, std::string_view record) : value_(value), record_(record) {
    if (!value.is_object()) fail("is not an object");
  }

  std::string text(std::string_view key) {
    const Value* v = take(key);
    if (!v) return {};
    if (!v->is_string()) return fail_at(key, "is not a string"), std::string();
    return v->get<std::string>();
  }

  bool boolean(std::string_view key) {
    const Value* v = take(key);
    if (!v) return false;
    if (!v->is_boolean()) return fail_at(key, "is not a boolean"), false;
    return v->get<bool>();
  }

  // Unsigned values are tested first because they may exceed the signed range: 9223372036854775807
  // is accepted, 9223372036854775808 falls through to the fault. A negative such as -5 takes the
  // second branch, and 1.0 is no integer, so it faults.
  std::int64_t i64(std::string_view key) {
    const Value* v = take(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      return v->get<std::int64_t>();
    }
    return fail_at(key, "is not a signed 64-bit integer"), 0;
  }

  // Negative numbers and fractions are not unsigned and fault; 4294967295 is the largest value
  // taken, 4294967296 faults.
  std::uint32_t u32(std::string_view key) {
    const Value* v = take(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    }
    return fail_at(key, "is not an unsigned 32-bit integer"), 0;
  }

  // `T` is what `read` yields on success and must be default constructible, since a fault returns
  // an empty one. The inner error is kept behind the outer key: a null debt in a balance gives
  // "Balance.summary Summary.debt_micro is null".
  template <class F>
  auto record(std::string_view key, F&& read) {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    const Value* v = take(key);
    if (!v) return T{};
    auto item = read(*v);
    if (!item) return fail_at(key, item.error()), T{};
    return std::move(*item);
  }

  // An absent key gives `std::nullopt`; null and other values are read.
  template <class F>
  auto list(std::string_view key, F&& read, bool optional = false) {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    std::vector<T> out;
    // An absent optional key gives an empty list, which the caller cannot tell from a present
    // `[]`. A present null still goes on to `take` and faults. The first two tests keep `contains`
    // from running on a value that is not an object.
    if (optional && ok() && value_.is_object() && !value_.contains(std::string(key))) return out;
    const Value* v = take(key);
    if (!v) return out;
    auto items = read_list(*v, read);
    if (!items) return fail_at(key, items.error()), out;
    return std::move(*items);
  }

  // Must be the last call on a reader: it moves the error out, after which `ok()` no longer tells
  // whether a fault occurred. On a fault the partly filled `value` is dropped, so defaults
  // returned by the member reads do not reach the caller.
  template <class T>
  std::expected<T, ReadError> done(T value) {
    if (!ok()) return std::unexpected(std::move(error_));
    return value;
  }

  // The error text doubles as the fault flag. This works because both `fail` functions build a
  // text that is never empty.
  bool ok() const { return error_.empty(); }

  // Static, so that a bare list can be read without an enclosing object. The first bad item fails
  // the whole list, and its zero-based index goes into the text: a second bucket lacking a member
  // gives "Balance.buckets [1] Bucket.usable is missing".
  template <class F>
  static auto read_list(const Value& v, F& read)
      -> std::expected<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>,
                       ReadError> {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    if (!v.is_array()) return std::unexpected(ReadError("is not a list"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = read(v[i]);
      if (!item) return std::unexpected("[" + std::to_string(i) + "] " + item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  // The one gate for member reads: it stops after an earlier fault, then faults on a missing key
  // or a null. The pointer returned leads into `value_` and is null exactly when a fault is
  // recorded.
  const Value* take(std::string_view key) {
    if (!ok()) return nullptr;
    auto found = value_.find(std::string(key));
    if (found == value_.end()) return fail_at(key, "is missing"), nullptr;
    if (found->is_null()) return fail_at(key, "is null"), nullptr;
    return &*found;
  }
  void fail(std::string_view what) {
    if (ok()) error_ = record_ + " " + std::string(what);
  }
  // Only the first fault is kept; a later one would otherwise hide the cause.
  void fail_at(std::string_view key, std::string_view what) {
    if (ok()) error_ = record_ + "." + std::string(key) + " " + std::string(what);
  }

  const Value& value_;
  std::string record_;
  std::string error_;
};

std::expected<Summary, ReadError> read_summary(const Value& v) {
  Fields f(v, "Summary");
  Summary s;
  s.available_micro = f.i64("available_micro");
  s.reserved_micro = f.i64("reserved_micro");
  s.debt_micro = f.i64("debt_micro");
  return f.done(s);
}

std::expected<Bucket, ReadError> read_bucket(const Value& v) {
  Fields f(v, "Bucket");
  Bucket b;
  b.expires_at = f.text("expires_at");
  b.approved_micro = f.i64("approved_micro");
  b.spent_micro = f.i64("spent_micro");
  b.reserved_micro = f.i64("reserved_micro");
  b.usable = f.boolean("usable");
  return f.done(std::move(b));
}

std::expected<Grant, ReadError> read_grant(const Value& v) {
  Fields f(v, "Grant");
  Grant g;
  g.at = f.text("at");
  g.credits_micro = f.i64("credits_micro");
  return f.done(std::move(g));
}

std::expected<MailDataDisclosure, ReadError> read_disclosure(const Value& v) {
  Fields f(v, "MailDataDisclosure");
  MailDataDisclosure d;
  d.review_id = f.text("reviewId");
  d.provider = f.text("provider");
  d.terms_url = f.text("termsUrl");
  d.retention = f.text("retention");
  d.deletion = f.text("deletion");
  d.processing_region = f.text("processingRegion");
  return f.done(std::move(d));
}

// Exists only while a model is read: the service nests the four rates in an object, and
// `read_model` copies them into flat members.
struct Rates {
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

std::expected<Rates, ReadError> read_rates(const Value& v) {
  Fields f(v, "Rates");
  Rates r;
  r.input = f.i64("input");
  r.output = f.i64("output");
  r.cache_read = f.i64("cache_read");
  r.cache_write = f.i64("cache_write");
  return f.done(r);
}

// The order of the reads decides which fault is reported when a model has several. If "rates" is
// bad, zeros are copied below, but `done` then discards the model.
std::expected<Model, ReadError> read_model(const Value& v) {
  Fields f(v, "Model");
  Model m;
  m.id = f.text("id");
  m.data_policy = f.list("data_policy", read_disclosure, /*optional=*/true);
  m.name = f.text("name");
  m.supports_tools = f.boolean("supports_tools");
  m.max_input_tokens = f.u32("max_input_tokens");
  m.max_output_tokens = f.u32("max_output_tokens");
  const Rates rates = f.record("rates", read_rates);
  m.input_rate = rates.input;
  m.output_rate = rates.output;
  m.cache_read_rate = rates.cache_read;
  m.cache_write_rate = rates.cache_write;
  return f.done(std::move(m));
}

// Text reading: exactly one value, white space around it, no repeated key.
std::expected<Value, ReadError> parse_text(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// The "data" member of an envelope, read by `read`.
template <class F>
auto read_envelope(std::string_view body, F&& read)
    -> std::expected<typename std::invoke_result_t<F&, const Value&>::value_type, ReadError> {
  // The parsed document lives only inside this function, so `read` must return data of its own and
  // no pointers or references into the value.
  auto parsed = parse_text(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Fields f(*parsed, "Envelope");
  auto data = f.record("data", read);
  return f.done(std::move(data));
}

}  // namespace

std::expected<Balance, ReadError> read_balance(const Value& v) {
  Fields f(v, "Balance");
  Balance b;
  b.enabled = f.boolean("enabled");
  b.summary = f.record("summary", read_summary);
  b.buckets = f.list("buckets", read_bucket);
  b.next_grants = f.list("next_grants", read_grant);
  return f.done(std::move(b));
}

std::expected<Balance, ReadError> read_balance_answer(std::string_view body) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::last_wins;
  auto parsed = json::parse_strict(body, options);
  if (!parsed) return std::unexpected(parsed.error().message);
  // With no "data" member, null is passed on and the reader fails with "Balance is not an object".
  static const Value kNull;
  const Value* data = json::find_member(*parsed, "data");
  return read_balance(data ? *data : kNull);
}

std::expected<Models, ReadError> read_models(std::string_view body) {
  auto parsed = parse_text(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Fields f(*parsed, "Models");
  Models m;
  // The list sits directly under the top object, so no envelope is used. One unreadable model
  // fails the whole catalogue.
  m.data = f.list("data", read_model);
  return f.done(std::move(m));
}

std::expected<Transcript, ReadError> read_transcript(const Value& v) {
  Fields f(v, "Transcript");
  Transcript t;
  t.text = f.text("text");
  return f.done(std::move(t));
}

std::expected<Transcript, ReadError> read_transcript_answer(std::string_view body) {
  return read_envelope(body, read_transcript);
}

std::expected<std::vector<MailDataDisclosure>, ReadError> read_disclosures_answer(
    std::string_view body) {
  // Adapts the static list reader to the one-argument form that `read_envelope` expects, as "data"
  // is a list here and not an object.
  auto read_list = [](const Value& v) { return Fields::read_list(v, read_disclosure); };
  return read_envelope(body, read_list);
}

}  // namespace kiv::ai::managed
