/*
 * Converts the notification records to and from JSON values. The two object readers share one
 * helper that runs the field reads and then asks the record reader for its verdict, while
 * strictness is a bare string with its own check. Errors come back as message text, not as a typed
 * error.
 */
#include "app/sync/notifications.h"

#include "base/json.h"

namespace kiv::app::sync {
namespace {

// The callback fills the record first and finish() is asked afterwards, so a record built from
// missing or mistyped keys is dropped here and never reaches the caller.
template <class T, class F>
std::expected<T, std::string> read_record(const json::Value& value, std::string_view name,
                                          F&& read) {
  json::RecordReader reader(value, name);
  T out = read(reader);
  if (auto done = reader.finish(json::Unknown::ignore); !done)
    return std::unexpected(done.error().message);
  return out;
}

}  // namespace

std::expected<NotifyStrictness, std::string> read_notify_strictness(const json::Value& value) {
  if (value.is_string()) {
    if (auto known = ai::notify_strictness_from_name(value.get_ref<const std::string&>()))
      return *known;
  }
  // A string with an unknown name and a value that is no string at all both end here.
  return std::unexpected("unknown variant " + json::describe_found(value) +
                         ", expected one of `all`, `smart`, `contactsOnly`");
}

json::Value notify_strictness_to_json(NotifyStrictness strictness) {
  return json::Value(std::string(ai::notify_strictness_name(strictness)));
}

std::expected<NotifyCandidate, std::string> read_notify_candidate(const json::Value& value) {
  return read_record<NotifyCandidate>(value, "NotifyCandidate", [](json::RecordReader& r) {
    NotifyCandidate c;
    c.messageId = r.required<std::string>("messageId");
    c.fromAddr = r.required<std::string>("fromAddr");
    c.subject = r.required<std::string>("subject");
    c.preview = r.required<std::string>("preview");
    // The result is cast straight to store::MessageClass, so the order of these names has to agree
    // with the enumerators; reordering either side would silently swap classes.
    if (auto label =
            r.optional_enum("class", {"important", "notification", "newsletter", "promotion"}))
      c.messageClass = static_cast<store::MessageClass>(*label);
    c.isContact = r.required<bool>("isContact");
    return c;
  });
}

json::Value notify_candidate_to_json(const NotifyCandidate& c) {
  json::Value out = json::Value::object();
  out["messageId"] = c.messageId;
  out["fromAddr"] = c.fromAddr;
  out["subject"] = c.subject;
  out["preview"] = c.preview;
  // An unclassified candidate writes null instead of leaving the key out; the reader above accepts
  // that as no class.
  out["class"] = c.messageClass
                     ? json::Value(std::string(store::message_class_name(*c.messageClass)))
                     : json::Value(nullptr);
  out["isContact"] = c.isContact;
  return out;
}

std::expected<NotifyDecision, std::string> read_notify_decision(const json::Value& value) {
  return read_record<NotifyDecision>(value, "NotifyDecision", [](json::RecordReader& r) {
    NotifyDecision d;
    d.notify = r.required<bool>("notify");
    d.reason = r.required<std::string>("reason");
    return d;
  });
}

json::Value notify_decision_to_json(const NotifyDecision& d) {
  json::Value out = json::Value::object();
  out["notify"] = d.notify;
  out["reason"] = d.reason;
  return out;
}

}  // namespace kiv::app::sync
