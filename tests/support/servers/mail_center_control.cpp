// The JSON face of the mail-center fake for tests in other languages.
//
//   {"mailboxes": {"subject", "list": [{"address", "name", "enabled"}]}} -> {}
//   {"token": {"subject"}}                  -> {"token"}
//   {"confirm": {"subject", "flow"?}}        -> {"confirmed"} (the latest flow without "flow")
//   {"message": {"mailbox", "folder", "id", "subject", "sender", "recipients",
//                "receivedAt", "textBody", "isRead", "starred",
//                "attachments": [{"filename", "contentType", "content" (Base64)}]}}
//                                          -> {"id"}
//   {"outbound": {"mailbox"}}               -> {"items"}
//   {"outboundStatus": {"id", "status"}}     -> {"updated"}
//   {"fail": {"method", "path", "status" | "bodyBytes" | "stallMs" | "cut": true |
//             "drop": true | "dropUnread": true | "dropRead": true | "refuse": true |
//             "refuseAfter": true,
//             "times"?}}                    -> {}
//   {"sendDelayMs": n}                       -> {} (sent items stay "pending" that long)
//   {"watchControl": "<file>"}               -> {} (MailCenterFake::watch_control_file)
//   {"clearFaults": true}, {"clearRequests": true}, {"stop": true} -> {}
//   {"restart": true}                        -> {} or {"error"}
//   {"requests": true}                       -> {"requests": [{method, path, query, rawQuery,
//                                               authorization, body}]}
// The account service on the same origin, each under "account":
//   {"account": {"user": {"userId", "email", "profile"?: {…}}}}  -> {}
//   {"account": {"complete": {"userId", "flow"?}}} -> {"completed"} (the latest flow without
//   "flow")
//   {"account": {"expire": {"userId"}}}     -> {} (the user's access tokens answer 401)
//   {"account": {"issue": {"userId"}}}      -> {"accessToken", "refreshToken"}
//   {"account": {"scriptFlow": {…}}}        -> {} (the next create-flow answer's data)
//   {"account": {"flows": true}}            -> {"flows": [id, …]}
//   {"account": {"tokens": true}}           -> {"tokens": [every token handed out, …],
//                                               "live": [the live access tokens, …]}
//   {"account": {"hold": {"method", "path", "count", "limitMs"?}}} -> {}
//   {"account": {"release": {"method", "path"}}} -> {}
//   {"account": {"transcript": "text"}}     -> {} (what the transcription answers)
#include <algorithm>

#include "base/base64.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::testing {
namespace {

using json::Value;

// A missing member and one of another type both read as an empty string. Callers that need to tell
// "not given" apart test the result for emptiness, as the optional "folder" and "flow" do.
std::string control_text(const Value& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true or false counts; 1 or "true" gives the fallback, just like a missing member.
bool control_flag(const Value& object, const char* name, bool fallback) {
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Entries that are not strings are left out without an error, so ["a", 3, "b"] gives "a" and "b".
// Anything but an array gives an empty list.
std::vector<std::string> control_texts(const Value& object, const char* name) {
  std::vector<std::string> out;
  auto found = object.find(name);
  if (found == object.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

Value control_error(std::string text) { return {{"error", std::move(text)}}; }

// Builds the whole seed first and hands it to the fake at the very end, so an attachment that
// fails to decode returns an error with no message added. The id in the reply is the one
// add_message returns, which callers should use from then on.
Value seed_message(MailCenterFake& fake, const Value& m) {
  CenterMessageSeed seed;
  seed.mailbox = control_text(m, "mailbox");
  // Assigned only when given, so that a request without a folder keeps the default of
  // CenterMessageSeed. The content type of an attachment is treated the same way.
  if (auto folder = control_text(m, "folder"); !folder.empty()) seed.folder = folder;
  seed.id = control_text(m, "id");
  seed.subject = control_text(m, "subject");
  seed.sender = control_text(m, "sender");
  seed.recipients = control_texts(m, "recipients");
  seed.received_at = control_text(m, "receivedAt");
  seed.text_body = control_text(m, "textBody");
  seed.is_read = control_flag(m, "isRead", false);
  seed.starred = control_flag(m, "starred", false);
  if (auto list = m.find("attachments"); list != m.end() && list->is_array()) {
    for (const auto& a : *list) {
      auto bytes = base64::decode(control_text(a, "content"));
      if (!bytes) return control_error("attachment content is no Base64");
      CenterAttachmentSeed file;
      file.filename = control_text(a, "filename");
      if (auto type = control_text(a, "contentType"); !type.empty()) file.content_type = type;
      file.bytes = std::move(*bytes);
      seed.attachments.push_back(std::move(file));
    }
  }
  return {{"id", fake.add_message(std::move(seed))}};
}

// The description is checked in full by read_center_fault before the fake is touched, so a
// rejected one installs no fault.
Value seed_fault(MailCenterFake& fake, const Value& f) {
  auto spec = read_center_fault(f);
  if (!spec) return control_error(spec.error());
  fake.fail(std::move(spec->method), std::move(spec->path), spec->fault, spec->times);
  return Value::object();
}

Value recorded_requests(const MailCenterFake& fake) {
  Value list = Value::array();
  for (const auto& r : fake.requests()) {
    Value query = Value::array();
    // Each parameter becomes its own [name, value] pair and not a member of an object, where a
    // repeated name would overwrite the earlier one: two entries named "a" stay
    // [["a","1"],["a","2"]].
    for (const auto& [name, value] : r.query) query.push_back(Value::array({name, value}));
    list.push_back({{"method", r.method},
                    {"path", r.path},
                    {"query", std::move(query)},
                    {"rawQuery", r.raw_query},
                    {"authorization", r.authorization},
                    {"body", r.body}});
  }
  return {{"requests", std::move(list)}};
}

// Handles one command per request: the members are tested in the order below and the first match
// returns. A request with both "user" and "expire" therefore adds the user and expires nothing. A
// new command has to be placed with that order in mind.
Value control_account(AccountServiceFake& account, const Value& request) {
  if (!request.is_object()) return control_error("an account request must be an object");
  if (auto u = request.find("user"); u != request.end()) {
    AccountFakeUser user;
    user.user_id = control_text(*u, "userId");
    user.email = control_text(*u, "email");
    if (auto p = u->find("profile"); p != u->end() && p->is_object()) user.profile = *p;
    // Checked before add_user, so a user without an id, or with one that is no string, leaves the
    // account service as it was.
    if (user.user_id.empty()) return control_error("a user needs a userId");
    account.add_user(std::move(user));
    return Value::object();
  }
  if (auto c = request.find("complete"); c != request.end()) {
    const std::string user = control_text(*c, "userId");
    const std::string flow = control_text(*c, "flow");
    // A "flow" that is not a string also reads as empty and so selects the latest flow. The same
    // holds for "confirm" in control_mail_center.
    return {{"completed",
             flow.empty() ? account.complete_latest(user) : account.complete_flow(flow, user)}};
  }
  if (auto e = request.find("expire"); e != request.end()) {
    account.expire_access_tokens(control_text(*e, "userId"));
    return Value::object();
  }
  if (auto i = request.find("issue"); i != request.end()) {
    auto [access, refresh] = account.issue_tokens(control_text(*i, "userId"));
    return {{"accessToken", access}, {"refreshToken", refresh}};
  }
  if (auto f = request.find("scriptFlow"); f != request.end()) {
    account.script_next_flow(*f);
    return Value::object();
  }
  // Only the presence of "flows" and "tokens" is tested, not their value, so {"flows": false}
  // lists the flows too.
  if (request.contains("flows")) return {{"flows", account.flows()}};
  if (request.contains("tokens")) {
    Value live = Value::array();
    for (const auto& token : account.all_tokens()) {
      // The live list is a subset of all_tokens in the same order, holding just those that
      // access_live accepts at this moment.
      if (account.access_live(token)) live.push_back(token);
    }
    return {{"tokens", account.all_tokens()}, {"live", std::move(live)}};
  }
  if (auto h = request.find("hold"); h != request.end()) {
    auto count = h->find("count");
    // The sign is checked while the count is still signed, because the cast to size_t below would
    // turn -1 into a huge count. Zero is accepted.
    if (count == h->end() || !count->is_number_integer() || count->get<std::int64_t>() < 0) {
      return control_error("a hold needs a count");
    }
    std::chrono::milliseconds limit = std::chrono::seconds(20);
    if (auto l = h->find("limitMs"); l != h->end() && l->is_number_integer()) {
      // A negative limit is raised to zero: 500 gives 500 ms and -5 gives 0 ms. A limit that is
      // missing or not an integer keeps the 20 seconds set above. The template argument is spelled
      // out because 0 and the JSON value differ in type.
      limit = std::chrono::milliseconds(std::max<std::int64_t>(0, l->get<std::int64_t>()));
    }
    account.hold(control_text(*h, "method"), control_text(*h, "path"),
                 static_cast<std::size_t>(count->get<std::int64_t>()), limit);
    return Value::object();
  }
  if (auto r = request.find("release"); r != request.end()) {
    account.release(control_text(*r, "method"), control_text(*r, "path"));
    return Value::object();
  }
  // A transcript that is not a string fails this test and ends in the unknown-request error,
  // leaving the earlier transcript in place.
  if (auto t = request.find("transcript"); t != request.end() && t->is_string()) {
    account.set_transcript(t->get<std::string>());
    return Value::object();
  }
  return control_error("unknown account request");
}

}  // namespace

// Turns a JSON description into a fault with its method, path and repeat count, changing nothing
// in any fake. One fault has one kind, taken from the first member in the chain that fits:
// {"status": 503, "cut": true} answers 503 and does not cut. A member of the wrong type is passed
// over, so {"status": "503"} alone is an error.
std::expected<CenterFaultSpec, std::string> read_center_fault(const Value& f) {
  if (!f.is_object()) return std::unexpected(std::string("a fault is an object"));
  CenterFaultSpec spec;
  if (auto status = f.find("status"); status != f.end() && status->is_number_integer()) {
    spec.fault = CenterFault::answer(status->get<int>());
  } else if (auto bytes = f.find("bodyBytes"); bytes != f.end() && bytes->is_number_unsigned()) {
    // Only unsigned numbers are taken for sizes and stalls. A negative one would wrap to an
    // enormous size_t here, so it falls through to the later kinds instead.
    spec.fault = CenterFault::sized(bytes->get<std::size_t>());
  } else if (auto stall = f.find("stallMs"); stall != f.end() && stall->is_number_unsigned()) {
    // The kinds below are flags, and a false one counts as absent: {"cut": false, "drop": true}
    // gives the dropped fault.
    spec.fault = CenterFault::stalled(std::chrono::milliseconds(stall->get<std::int64_t>()));
  } else if (control_flag(f, "cut", false)) {
    spec.fault = CenterFault::cut();
  } else if (control_flag(f, "drop", false)) {
    spec.fault = CenterFault::dropped();
  } else if (control_flag(f, "dropUnread", false)) {
    spec.fault = CenterFault::dropped_unread();
  } else if (control_flag(f, "dropRead", false)) {
    spec.fault = CenterFault::dropped_read();
  } else if (control_flag(f, "refuse", false)) {
    spec.fault = CenterFault::refused();
  } else if (control_flag(f, "refuseAfter", false)) {
    spec.fault = CenterFault::refused_after();
  } else {
    return std::unexpected(std::string(
        "a fault names status, bodyBytes, stallMs, cut, drop, dropUnread, dropRead, refuse or "
        "refuseAfter"));
  }
  spec.method = control_text(f, "method");
  spec.path = control_text(f, "path");
  // Without an integer "times" the default of CenterFaultSpec stays in force. A method or path
  // that is missing was stored above as an empty string, without an error.
  if (auto t = f.find("times"); t != f.end() && t->is_number_integer()) spec.times = t->get<int>();
  return spec;
}

// Picks one command per request, by the first member that matches in the order below, and ignores
// the rest, including the "id" that the launcher copies into the reply afterwards. Each branch
// returns an object: data, an empty object for plain success, or an "error" text. Failures are
// reported that way too, so the caller needs no second path for them.
Value control_mail_center(MailCenterFake& fake, const Value& request) {
  if (!request.is_object()) return control_error("a request must be an object");
  if (auto m = request.find("mailboxes"); m != request.end()) {
    std::vector<CenterMailboxSeed> list;
    if (auto items = m->find("list"); items != m->end() && items->is_array()) {
      for (const auto& item : *items) {
        // "enabled" is the one flag here that defaults to true, so an entry with just an address
        // and a name is an enabled mailbox.
        list.push_back({control_text(item, "address"), control_text(item, "name"),
                        control_flag(item, "enabled", true)});
      }
    }
    // Called even when "list" is missing or no array; the subject is then passed with an empty
    // list.
    fake.set_mailboxes(control_text(*m, "subject"), std::move(list));
    return Value::object();
  }
  if (auto t = request.find("token"); t != request.end()) {
    return {{"token", fake.issue_token(control_text(*t, "subject"))}};
  }
  if (auto c = request.find("confirm"); c != request.end()) {
    const std::string subject = control_text(*c, "subject");
    const std::string flow = control_text(*c, "flow");
    return {
        {"confirmed", flow.empty() ? fake.confirm_latest(subject) : fake.confirm(flow, subject)}};
  }
  if (auto m = request.find("message"); m != request.end()) return seed_message(fake, *m);
  if (auto o = request.find("outbound"); o != request.end()) {
    Value items = Value::array();
    for (auto& item : fake.outbound(control_text(*o, "mailbox"))) items.push_back(std::move(item));
    return {{"items", std::move(items)}};
  }
  if (auto s = request.find("outboundStatus"); s != request.end()) {
    return {
        {"updated", fake.set_outbound_status(control_text(*s, "id"), control_text(*s, "status"))}};
  }
  if (auto f = request.find("fail"); f != request.end()) return seed_fault(fake, *f);
  // A negative or fractional delay does not match, and the request goes on to the tests below,
  // ending as unknown if nothing else fits.
  if (auto d = request.find("sendDelayMs"); d != request.end() && d->is_number_unsigned()) {
    fake.set_send_delay(std::chrono::milliseconds(d->get<std::int64_t>()));
    return Value::object();
  }
  if (auto w = request.find("watchControl"); w != request.end() && w->is_string()) {
    auto watching = fake.watch_control_file(w->get<std::string>());
    return watching ? Value::object() : control_error(watching.error());
  }
  // The nested object goes on whole to control_account, which makes its own check that it is an
  // object and has its own command order.
  if (auto a = request.find("account"); a != request.end())
    return control_account(fake.account(), *a);
  // For the remaining commands the member's presence is enough and its value is not read, so
  // {"stop": false} stops the fake as well.
  if (request.contains("clearFaults")) {
    fake.clear_faults();
    return Value::object();
  }
  if (request.contains("clearRequests")) {
    fake.clear_requests();
    return Value::object();
  }
  if (request.contains("requests")) return recorded_requests(fake);
  if (request.contains("stop")) {
    fake.stop();
    return Value::object();
  }
  if (request.contains("restart")) {
    // Unlike stop, a restart can fail, and its error text then becomes the reply.
    auto restarted = fake.restart();
    return restarted ? Value::object() : control_error(restarted.error());
  }
  // Also reached when a known name carries a value of the wrong type, such as {"watchControl": 5},
  // so this error does not always mean a misspelt command.
  return control_error("unknown mail-center request");
}

}  // namespace kiv::testing
