#include "tests/support/servers/mail_center_fake.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "tests/support/servers/fault_control.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

using json::Value;

namespace {

constexpr std::string_view kAuthPrefix = "/api/v1/mail/desktop-auth/";
constexpr std::string_view kDesktopPrefix = "/api/v1/mail/desktop";
// The server fixes this page size for outbound lists, whereas message_page lets the client choose
// its own.
constexpr std::size_t kOutboundPageSize = 20;

struct CenterFakeMessage {
  std::string id;
  std::string mailbox;
  std::string folder;
  std::string subject;
  std::string sender;
  std::vector<std::string> recipients;
  std::string received_at;
  std::string text_body;
  bool is_read = false;
  bool starred = false;
  std::vector<CenterAttachmentSeed> attachments;
};

struct CenterFakeOutboundFile {
  std::string token;
  std::string filename;
  std::string content_type;
  std::string bytes;
};

// One draft or sent item. Its key is mailbox and id together, so the same id in two mailboxes
// names two items.
struct CenterFakeOutbound {
  std::string id;
  std::string mailbox;
  std::string status;
  std::string created_at;
  std::string updated_at;
  // Holds the request_id of the last accepted save. The next save must quote it, which is how
  // outbound_post notices a client working from an old copy.
  std::string revision;
  bool trashed = false;
  Value compose;
  std::vector<CenterFakeOutboundFile> files;
  // Lets a repeated request get its first answer back word for word, including a "pending" status
  // that has since turned "sent".
  std::map<std::string, Value> answered;  // request_id -> the answer's data
  // Copied from State::seq at each accepted save, so lists put the most recently saved item first
  // even when several timestamps fall in the same second.
  std::uint64_t seq = 0;
  // A sent item still "pending" turns "sent" then.
  std::optional<std::chrono::steady_clock::time_point> sent_at;
};

// One sign-in attempt. It starts without a subject, gets one through confirm, and is done once
// auth_exchange has handed out a token.
struct CenterFakeFlow {
  std::string id;
  std::string device_code;
  std::string user_code;
  std::string challenge;
  std::optional<std::string> subject;  // set when the test confirms it
  // Finished flows stay in the list, so flows() still reports them, but they can be neither
  // confirmed nor exchanged again.
  bool done = false;
};

// A fault tied to an exact method and path. Used-up rules stay in the list with times at 0 and are
// skipped there.
struct CenterFaultRule {
  std::string method;
  std::string path;
  CenterFault fault;
  // Uses left. A negative count is not decremented by take_fault, so such a rule applies until the
  // faults are cleared.
  int times = 1;
  // Marks the rules that watch may replace when the control file changes; rules added through
  // fail() keep false and survive that.
  bool from_control_file = false;
};

struct CenterAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Wraps a successful result as {"data": ...}. Attachment downloads bypass this and return raw
// bytes with their own content type.
CenterAnswer center_data(Value data) {
  Value envelope = Value::object();
  envelope["data"] = std::move(data);
  return {200, json::write_ordered(envelope)};
}

// The body of a refusal is never read by the client; it says why for logs.
CenterAnswer center_refusal(int status, std::string_view why) {
  Value body = Value::object();
  body["error"] = std::string(why);
  return {status, json::write_ordered(body)};
}

std::string now_rfc3339() { return time::format_rfc3339_utc(time::unix_seconds_now()); }

// The key the fake finds a message by: 32 lower-case digits, whichever of
// the usual forms the path used.
std::string center_uuid_key(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  // A braced UUID is 36 characters plus two braces, hence the 38 here and the 36 taken from
  // position 1.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string key;
  for (char c : text) {
    if (c == '-') continue;
    key += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return key;
}

std::string simple_uuid() {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return id;
}

// Accepts one leading plus and then digits up to the end: "+3" gives 3, while "", "-1", "3x" and a
// number too large for size_t give nullopt.
std::optional<std::size_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces: "/messages/abc" gives "", "messages", "abc", and a trailing slash adds an
// empty last piece. Callers count on the leading empty piece, so real names start at index 1.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // When no slash is left the length works out far too large, and substr cuts it back to the end
    // of the path.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The pointer leads into the given object, so it holds only while that object lives and is not
// changed. A non-object gives nullptr, just like a missing name.
const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A missing member, a member of another type and an empty string all come back as "", so callers
// that require a value test for empty.
std::string text_of(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool only_string_members(const Value& body, std::initializer_list<std::string_view> names) {
  // Equal counts plus every listed name being present rule out extra members, without a second
  // loop over the body.
  if (!body.is_object() || body.size() != names.size()) return false;
  for (auto name : names) {
    const Value* v = member(body, name);
    if (!v || !v->is_string()) return false;
  }
  return true;
}

// Finds the server side of one connection by its two ports and shuts it
// down, so the client sees the connection end without an answer.
void drop_center_connection(int local_port, int remote_port) {
  // On Linux this directory has one entry per open descriptor, named by its number, which finds
  // the socket without help from the HTTP library.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_len = sizeof peer;
    socklen_t local_len = sizeof local;
    // Fails for files, pipes and listening sockets, which filters them out along with connections
    // that are already gone.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // When the test's client lives in the same process its socket is listed too, but with the two
    // ports swapped, so this comparison picks only the server's end.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != remote_port ||
        ntohs(local.sin_port) != local_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// Returns the first value when a name is repeated. A name given without a value still counts as
// present, unlike a missing one.
std::optional<std::string> CenterRecordedRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> CenterRecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, value] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) out.push_back(value);
  }
  return out;
}

// An empty body and one that does not parse both come out as JSON null, so handlers refuse the two
// in the same way through their is_object checks.
Value CenterRecordedRequest::json_body() const {
  if (body.empty()) return nullptr;
  auto parsed = json::parse_strict(body);
  return parsed ? std::move(*parsed) : Value();
}

// Lives on the heap behind a unique_ptr, so its address stays the same when a MailCenterFake is
// moved. The server handlers and the watcher thread hold plain pointers to it and depend on that.
struct MailCenterFake::State {
  mutable std::mutex mutex;
  // Stays 0 until the first listen and is kept from then on, so a restarted server has the same
  // origin.
  uint16_t port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  std::map<std::string, std::vector<CenterMailboxSeed>> mailboxes;  // by subject
  std::map<std::string, std::string> tokens;                        // token -> subject
  std::vector<CenterFakeFlow> flows;
  std::vector<CenterFakeMessage> messages;
  std::vector<CenterFakeOutbound> outbound;
  std::vector<CenterFaultRule> faults;
  std::vector<CenterRecordedRequest> requests;
  // Counts accepted outbound saves across all mailboxes, so no two items share a seq.
  std::uint64_t seq = 0;
  std::unique_ptr<AccountServiceFake> account;
  std::chrono::milliseconds send_delay{0};
  std::function<void(const CenterRecordedRequest&)> observer;

  // Taken around taking the listener down and up (refusals, stop, restart)
  // before `mutex`: a stop waits for handlers that take `mutex`.
  std::mutex listener_mutex;
  // True while a refusal has the listener down. It is read and written under listener_mutex, by
  // follow_refusal alone.
  bool refusing = false;
  bool refused_after = false;  // a refuse_after rule closed the listener (under `mutex`)
  std::jthread watcher;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::expected<void, std::string> listen();
  void shut_down();
  void handle(const httplib::Request& req, httplib::Response& res, std::string body);
  void handle_with_reader(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader);
  // Takes the listener down while a refusal stands and brings it back after.
  void follow_refusal();
  void settle_sends();
  void watch(std::stop_token stop, std::filesystem::path file);

  std::optional<CenterFault> take_fault(const std::string& method, const std::string& path);
  bool next_fault_is(const std::string& method, const std::string& path, CenterFault::Kind kind);
  CenterAnswer route(const CenterRecordedRequest& r);
  CenterAnswer auth_start(const CenterRecordedRequest& r);
  CenterAnswer auth_exchange(const CenterRecordedRequest& r);
  CenterAnswer desktop(const CenterRecordedRequest& r, const std::string& subject,
                       std::string_view rest);
  CenterAnswer message_page(const CenterRecordedRequest& r, const std::string& mailbox);
  CenterAnswer message_actions(const Value& body, const std::string& mailbox);
  CenterAnswer outbound_get(const CenterRecordedRequest& r, const std::string& mailbox);
  CenterAnswer outbound_post(const Value& body, const std::string& mailbox);
  CenterAnswer outbound_actions(const Value& body, const std::string& mailbox);

  bool may_use(const std::string& subject, const std::string& mailbox) const;
  CenterFakeMessage* find_message(const std::string& mailbox, std::string_view id);
  CenterFakeOutbound* find_outbound(const std::string& mailbox, const std::string& id);
  std::string new_token(const std::string& subject);
};

namespace {

// The list form of a message. It leaves out recipients and text, which message_detail adds on top
// of these same members.
Value message_item(const CenterFakeMessage& m) {
  Value v = Value::object();
  v["id"] = m.id;
  v["mailbox"] = m.mailbox;
  v["folder"] = m.folder;
  v["subject"] = m.subject;
  v["sender"] = m.sender;
  v["received_at"] = m.received_at;
  v["is_read"] = m.is_read;
  v["starred"] = m.starred;
  v["parse_state"] = "parsed";
  v["has_attachments"] = !m.attachments.empty();
  return v;
}

Value message_detail(const CenterFakeMessage& m) {
  Value message = message_item(m);
  message["recipients"] = m.recipients;
  message["cc"] = Value::array();
  message["reply_to"] = Value::array();
  message["text_body"] = m.text_body;
  Value attachments = Value::array();
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const auto& a = m.attachments[i];
    // The part_index is the position in the seed list, the same number the attachment download
    // path expects as its last piece.
    attachments.push_back({{"part_index", i},
                           {"filename", a.filename},
                           {"byte_size", a.bytes.size()},
                           {"content_type", a.content_type},
                           {"scan_status", "clean"}});
  }
  Value detail = Value::object();
  detail["message"] = std::move(message);
  detail["attachments"] = std::move(attachments);
  return detail;
}

Value outbound_item(const CenterFakeOutbound& o) {
  Value files = Value::array();
  for (const auto& f : o.files) {
    files.push_back({{"filename", f.filename},
                     {"content_type", f.content_type},
                     {"byte_size", f.bytes.size()}});
  }
  Value payload = Value::object();
  // The payload is built from the stored compose, with defaults for members the client left out.
  // File tokens appear only in compose, where a client picks them up to keep a file on its next
  // save.
  payload["subject"] = o.compose.value("subject", Value(""));
  payload["to"] = o.compose.value("to", Value::array());
  payload["cc"] = o.compose.value("cc", Value::array());
  payload["text"] = o.compose.value("text", Value(""));
  payload["attachments"] = std::move(files);
  Value v = Value::object();
  v["id"] = o.id;
  v["mailbox"] = o.mailbox;
  v["status"] = o.status;
  v["created_at"] = o.created_at;
  v["updated_at"] = o.updated_at;
  v["payload"] = std::move(payload);
  v["compose"] = o.compose;
  return v;
}

// Compares timestamps as text, which matches time order as long as they share one UTC format, as
// those from now_rfc3339 do. The id breaks ties so that pages do not shuffle between requests.
bool later_first(const CenterFakeMessage& a, const CenterFakeMessage& b) {
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return a.id > b.id;
}

std::string lower_text(std::string_view s) { return text::ascii_lower(s); }

}  // namespace

// A disabled mailbox is refused here although /mailboxes still lists it. The address has to match
// exactly, including case.
bool MailCenterFake::State::may_use(const std::string& subject, const std::string& mailbox) const {
  auto found = mailboxes.find(subject);
  if (found == mailboxes.end()) return false;
  return std::ranges::any_of(
      found->second, [&](const CenterMailboxSeed& m) { return m.enabled && m.address == mailbox; });
}

// Compares normalized keys, so a client may write the id in another UUID form than the seed did.
// The pointer leads into the vector and holds only until a message is added; callers hold the
// mutex.
CenterFakeMessage* MailCenterFake::State::find_message(const std::string& mailbox,
                                                       std::string_view id) {
  const std::string key = center_uuid_key(id);
  for (auto& m : messages) {
    if (m.mailbox == mailbox && center_uuid_key(m.id) == key) return &m;
  }
  return nullptr;
}

CenterFakeOutbound* MailCenterFake::State::find_outbound(const std::string& mailbox,
                                                         const std::string& id) {
  for (auto& o : outbound) {
    if (o.mailbox == mailbox && o.id == id) return &o;
  }
  return nullptr;
}

std::string MailCenterFake::State::new_token(const std::string& subject) {
  std::string token = "mc-token-" + simple_uuid();
  tokens[token] = subject;
  return token;
}

// Searches from the newest rule back and uses up one count. With an endless status rule followed
// by a drop rule with times 1, the first request is dropped and later ones get the status again.
std::optional<CenterFault> MailCenterFake::State::take_fault(const std::string& method,
                                                             const std::string& path) {
  for (auto rule = faults.rbegin(); rule != faults.rend(); ++rule) {
    if (rule->method != method || rule->path != path || rule->times == 0) continue;
    if (rule->times > 0) --rule->times;
    return rule->fault;
  }
  return std::nullopt;
}

// Looks at the rule take_fault would pick without using it up. The matching conditions and the
// search order here must stay the same as there.
bool MailCenterFake::State::next_fault_is(const std::string& method, const std::string& path,
                                          CenterFault::Kind kind) {
  for (auto rule = faults.rbegin(); rule != faults.rend(); ++rule) {
    if (rule->method != method || rule->path != path || rule->times == 0) continue;
    return rule->fault.kind == kind;
  }
  return false;
}

// Nothing runs on a timer: due sends are settled whenever someone looks, from route and from
// outbound(). The caller holds the mutex.
void MailCenterFake::State::settle_sends() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& o : outbound) {
    if (o.sent_at && now >= *o.sent_at) {
      o.sent_at.reset();
      // Only "pending" is promoted; an item whose status has changed in the meantime keeps it.
      if (o.status == "pending") o.status = "sent";
      o.updated_at = now_rfc3339();
    }
  }
}

CenterAnswer MailCenterFake::State::auth_start(const CenterRecordedRequest& r) {
  Value body = r.json_body();
  if (!only_string_members(body, {"code_challenge"}) ||
      text_of(body, "code_challenge").size() != 43) {
    return center_refusal(400, "the start body holds exactly a 43-character code_challenge");
  }
  CenterFakeFlow flow;
  flow.id = simple_uuid();
  flow.device_code = "device-" + simple_uuid();
  flow.user_code = simple_uuid().substr(0, 4) + "-" + simple_uuid().substr(0, 4);
  flow.challenge = text_of(body, "code_challenge");
  Value data = Value::object();
  data["flow"] = flow.id;
  data["verification_url"] = origin() + "/desktop/connect?flow=" + flow.id;
  data["device_code"] = flow.device_code;
  data["user_code"] = flow.user_code;
  data["expires_in"] = 300;
  data["interval"] = 3;
  // The flow is moved away here, so everything the answer needs from it must already have been
  // copied into data.
  flows.push_back(std::move(flow));
  return center_data(std::move(data));
}

// Meant to be polled: it answers "pending" until the test confirms the flow, then checks the
// verifier and gives out one token. A refused attempt leaves the flow open for another try.
CenterAnswer MailCenterFake::State::auth_exchange(const CenterRecordedRequest& r) {
  Value body = r.json_body();
  if (!only_string_members(body, {"flow", "device_code", "code_verifier"})) {
    return center_refusal(400, "the exchange body holds exactly flow, device_code, code_verifier");
  }
  auto flow = std::ranges::find(flows, text_of(body, "flow"), &CenterFakeFlow::id);
  if (flow == flows.end() || flow->done) return center_refusal(400, "unknown or finished flow");
  if (flow->device_code != text_of(body, "device_code")) {
    return center_refusal(400, "wrong device code");
  }
  if (!flow->subject) return center_data({{"status", "pending"}});
  const auto digest = digest::sha256(text_of(body, "code_verifier"));
  // Rebuilds the challenge from the verifier, as PKCE's S256 method does: hash, then URL-alphabet
  // Base64 without padding. Another alphabet or padding would make every honest client fail.
  const std::string challenge =
      base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                     base64::Alphabet::url, base64::Padding::without);
  if (challenge != flow->challenge) return center_refusal(400, "verifier does not match");
  // From here on the same flow and device code are refused, so one confirmation yields one token.
  flow->done = true;
  Value data = Value::object();
  data["status"] = "authorized";
  data["access_token"] = new_token(*flow->subject);
  data["token_type"] = "Bearer";
  data["subject"] = *flow->subject;
  return center_data(std::move(data));
}

CenterAnswer MailCenterFake::State::message_page(const CenterRecordedRequest& r,
                                                 const std::string& mailbox) {
  const std::string folder = r.query_value("folder").value_or("inbox");
  const std::size_t page =
      std::max<std::size_t>(1, parse_index(r.query_value("page").value_or("1")).value_or(1));
  // An absent or unreadable size becomes 50, and others are forced into 1 to 100, so 0 gives 1 and
  // 500 gives 100.
  const std::size_t page_size = std::clamp<std::size_t>(
      parse_index(r.query_value("page_size").value_or("50")).value_or(50), 1, 100);
  const std::string q = lower_text(r.query_value("q").value_or(""));
  const auto is_read = r.query_value("is_read");
  std::vector<const CenterFakeMessage*> kept;
  for (const auto& m : messages) {
    if (m.mailbox != mailbox || m.folder != folder) continue;
    // Without the parameter both kinds are kept. When it is given, only "true" asks for read
    // messages; any other text asks for unread ones.
    if (is_read && m.is_read != (*is_read == "true")) continue;
    // Subject, sender and text are searched as one string, ignoring ASCII case only.
    if (!q.empty() &&
        lower_text(m.subject + " " + m.sender + " " + m.text_body).find(q) == std::string::npos) {
      continue;
    }
    kept.push_back(&m);
  }
  std::ranges::sort(kept, [](auto* a, auto* b) { return later_first(*a, *b); });
  Value items = Value::array();
  // Page 3 with size 20 starts at index 40. A page past the end gives an empty list, not a
  // refusal.
  for (std::size_t i = (page - 1) * page_size; i < kept.size() && items.size() < page_size; ++i) {
    items.push_back(message_item(*kept[i]));
  }
  Value data = Value::object();
  data["items"] = std::move(items);
  // Counts every match before paging, so a client can work out the number of pages.
  data["total"] = kept.size();
  data["page"] = page;
  data["page_size"] = page_size;
  return center_data(std::move(data));
}

CenterAnswer MailCenterFake::State::message_actions(const Value& body, const std::string& mailbox) {
  const std::string action = text_of(body, "action");
  std::size_t updated = 0;
  if (action == "mark_read") {
    // The mailbox stands in both the query and the body here; the query's has passed may_use, so
    // the body's must be the same one.
    if (text_of(body, "mailbox") != mailbox) return center_refusal(400, "body mailbox");
    const std::string folder = text_of(body, "folder");
    for (auto& m : messages) {
      // Already read messages are passed over, so "updated" is the number really changed. The
      // trash and restore branch counts each id it finds, even if the folder stays the same.
      if (m.mailbox == mailbox && m.folder == folder && !m.is_read) {
        m.is_read = true;
        ++updated;
      }
    }
  } else if (action == "trash" || action == "restore") {
    const Value* ids = member(body, "ids");
    if (!ids || !ids->is_array()) return center_refusal(400, "ids");
    for (const auto& id : *ids) {
      if (!id.is_string()) continue;
      if (auto* m = find_message(mailbox, id.get<std::string>())) {
        // The folder a message had before is not remembered, so a restore puts it in the inbox
        // wherever it came from.
        m->folder = action == "trash" ? "trash" : "inbox";
        ++updated;
      }
    }
  } else {
    return center_refusal(400, "unknown action");
  }
  return center_data({{"updated", updated}});
}

// Serves two things from one path: with "attachment" set, the raw bytes of one file of the item
// named by "id"; otherwise a page of items, narrowed by trash, status and id.
CenterAnswer MailCenterFake::State::outbound_get(const CenterRecordedRequest& r,
                                                 const std::string& mailbox) {
  const auto id = r.query_value("id");
  if (auto attachment = r.query_value("attachment")) {
    CenterFakeOutbound* item = id ? find_outbound(mailbox, *id) : nullptr;
    auto index = parse_index(*attachment);
    if (!item || !index || *index >= item->files.size()) {
      return center_refusal(404, "no such attachment");
    }
    const auto& file = item->files[*index];
    return {200, file.bytes, file.content_type};
  }
  // A list shows either trashed or untrashed items, not both; leaving the parameter out means
  // untrashed.
  const bool trash = r.query_value("trash") == "true";
  const auto status = r.query_value("status");
  const std::size_t page =
      std::max<std::size_t>(1, parse_index(r.query_value("page").value_or("1")).value_or(1));
  std::vector<const CenterFakeOutbound*> kept;
  for (const auto& o : outbound) {
    if (o.mailbox != mailbox || o.trashed != trash) continue;
    if (status && o.status != *status) continue;
    if (id && o.id != *id) continue;
    kept.push_back(&o);
  }
  std::ranges::sort(kept, [](auto* a, auto* b) { return a->seq > b->seq; });
  Value items = Value::array();
  const std::size_t first = (page - 1) * kOutboundPageSize;
  for (std::size_t i = first; i < kept.size() && items.size() < kOutboundPageSize; ++i) {
    items.push_back(outbound_item(*kept[i]));
  }
  Value data = Value::object();
  data["items"] = std::move(items);
  // With 41 matches, page 2 starts at 20 and 41 > 40, so there is more; page 3 starts at 40 and 41
  // > 60 fails.
  data["has_more"] = kept.size() > first + kOutboundPageSize;
  data["page"] = page;
  return center_data(std::move(data));
}

// Creates or replaces a draft and may send it in the same call. Revisions chain through request
// ids: a first save quotes "new" with request r1, the next quotes r1 with request r2, and after
// that a save still quoting r1 is refused with 409.
CenterAnswer MailCenterFake::State::outbound_post(const Value& body, const std::string& mailbox) {
  const std::string id = text_of(body, "id");
  const std::string request_id = text_of(body, "request_id");
  const std::string revision = text_of(body, "revision");
  if (id.empty() || request_id.empty() || revision.empty()) {
    return center_refusal(400, "id, request_id and revision are required");
  }
  if (text_of(body, "mailbox") != mailbox) return center_refusal(400, "body mailbox");
  const Value* send_member = member(body, "send");
  // Anything but a JSON true, a missing member included, only saves a draft.
  const bool send = send_member && send_member->is_boolean() && send_member->get<bool>();

  CenterFakeOutbound* item = find_outbound(mailbox, id);
  // A request seen before is answered again without a second effect.
  if (item) {
    // This lookup has to come before the two checks below. A client that repeats a send after a
    // lost answer would otherwise meet "already sent" or "stale revision", because its own first
    // attempt changed both.
    if (auto seen = item->answered.find(request_id); seen != item->answered.end()) {
      return center_data(seen->second);
    }
    if (item->status != "draft") return center_refusal(409, "already sent");
    if (item->revision != revision) return center_refusal(409, "stale revision");
  } else {
    if (revision != "new") return center_refusal(409, "unknown revision");
    CenterFakeOutbound created;
    created.id = id;
    created.mailbox = mailbox;
    created.created_at = now_rfc3339();
    outbound.push_back(std::move(created));
    // The pointer stays good to the end of this function because nothing more is added to the
    // vector; a later push_back may move the items.
    item = &outbound.back();
  }

  // Collected apart from item->files, because tokens are looked up among the old files until the
  // whole list has been read. Old files the new list does not mention are dropped by the
  // assignment further down.
  std::vector<CenterFakeOutboundFile> files;
  Value compose_files = Value::array();
  if (const Value* list = member(body, "attachments"); list && list->is_array()) {
    for (const auto& a : *list) {
      CenterFakeOutboundFile file;
      // An entry with a token keeps a file the server already has, so the client need not upload
      // it again; an entry without one brings the content in Base64 and gets a fresh token.
      if (std::string token = text_of(a, "token"); !token.empty()) {
        auto old = std::ranges::find(item->files, token, &CenterFakeOutboundFile::token);
        if (old == item->files.end()) return center_refusal(400, "unknown attachment token");
        file = *old;
      } else {
        auto bytes = base64::decode(text_of(a, "content"));
        if (!bytes) return center_refusal(400, "attachment content is no Base64");
        file = {"att-" + simple_uuid(), text_of(a, "filename"), text_of(a, "content_type"),
                std::move(*bytes)};
      }
      compose_files.push_back({{"token", file.token},
                               {"filename", file.filename},
                               {"content_type", file.content_type},
                               {"byte_size", file.bytes.size()},
                               {"index", files.size()}});
      files.push_back(std::move(file));
    }
  }
  // What the client sent is kept so a draft can be reopened, less the two members that concern
  // only this call. Attachments become descriptions with tokens in place of their content, and the
  // revision is the one the next save must quote.
  Value compose = body;
  compose.erase("send");
  compose.erase("request_id");
  compose["attachments"] = std::move(compose_files);
  compose["revision"] = request_id;
  item->compose = std::move(compose);
  item->files = std::move(files);
  item->revision = request_id;
  // With a send delay an item waits as "pending" until settle_sends finds its time has come; with
  // none it is "sent" at once.
  item->status = send ? (send_delay.count() > 0 ? "pending" : "sent") : "draft";
  if (send && send_delay.count() > 0) item->sent_at = std::chrono::steady_clock::now() + send_delay;
  item->updated_at = now_rfc3339();
  item->seq = ++seq;

  Value data = Value::object();
  data["id"] = id;
  data["revision"] = request_id;
  data["queued"] = send;
  data["status"] = item->status;
  // Reached only by accepted requests, so a refused one can be tried again under the same
  // request_id.
  item->answered[request_id] = data;
  return center_data(std::move(data));
}

CenterAnswer MailCenterFake::State::outbound_actions(const Value& body,
                                                     const std::string& mailbox) {
  const std::string action = text_of(body, "action");
  if (action != "trash_outbound" && action != "restore_outbound") {
    return center_refusal(400, "unknown action");
  }
  const Value* ids = member(body, "ids");
  if (!ids || !ids->is_array()) return center_refusal(400, "ids");
  std::size_t updated = 0;
  for (const auto& id : *ids) {
    if (!id.is_string()) continue;
    if (auto* o = find_outbound(mailbox, id.get<std::string>())) {
      o->trashed = action == "trash_outbound";
      ++updated;
    }
  }
  return center_data({{"updated", updated}});
}

// Handles the calls of a signed-in subject; rest is the path after the desktop prefix. The mailbox
// list and logout come first because they need no mailbox, while everything below them does.
CenterAnswer MailCenterFake::State::desktop(const CenterRecordedRequest& r,
                                            const std::string& subject, std::string_view rest) {
  if (rest == "/mailboxes" && r.method == "GET") {
    Value list = Value::array();
    if (auto found = mailboxes.find(subject); found != mailboxes.end()) {
      for (const auto& m : found->second) {
        list.push_back({{"address", m.address}, {"name", m.name}, {"enabled", m.enabled}});
      }
    }
    return center_data(std::move(list));
  }
  if (rest == "/logout" && r.method == "POST") {
    // Ends only the token used for this call; other tokens of the same subject stay live.
    std::erase_if(tokens,
                  [&](const auto& entry) { return "Bearer " + entry.first == r.authorization; });
    return center_data(nullptr);
  }

  const auto mailbox = r.query_value("mailbox");
  if (!mailbox) return center_refusal(400, "mailbox is required");
  // Comes before the path is looked at, so an unknown resource with a mailbox that is not
  // permitted answers 403, not 404.
  if (!may_use(subject, *mailbox)) return center_refusal(403, "mailbox not permitted");

  Value body = nullptr;
  if (r.method != "GET") {
    if (!r.content_type.starts_with("application/json")) {
      return center_refusal(415, "JSON bodies only");
    }
    body = r.json_body();
    if (!body.is_object()) return center_refusal(400, "the body is a JSON object");
  }

  const auto segments = split_path(rest);  // "", "messages", id, "attachments", index
  if (r.method == "GET") {
    if (rest == "/messages") return message_page(r, *mailbox);
    if (rest == "/outbound") return outbound_get(r, *mailbox);
    if (rest == "/unread-counts") {
      Value counts = Value::object();
      // All four folders appear even when their count is 0. Messages in a folder with another name
      // are not counted.
      for (const char* folder : {"inbox", "archive", "spam", "trash"}) {
        counts[folder] = std::ranges::count_if(messages, [&](const CenterFakeMessage& m) {
          return m.mailbox == *mailbox && m.folder == folder && !m.is_read;
        });
      }
      return center_data(std::move(counts));
    }
    // The message is looked up once for both forms, detail and attachment. Paths with other piece
    // counts fall through to the final 404.
    if (segments.size() >= 3 && segments[1] == "messages") {
      CenterFakeMessage* m = find_message(*mailbox, segments[2]);
      if (segments.size() == 3) {
        return m ? center_data(message_detail(*m)) : center_refusal(404, "no such message");
      }
      if (segments.size() == 5 && segments[3] == "attachments") {
        auto index = parse_index(segments[4]);
        if (!m || !index || *index >= m->attachments.size()) {
          return center_refusal(404, "no such attachment");
        }
        const auto& a = m->attachments[*index];
        return {200, a.bytes, a.content_type};
      }
    }
  } else if (r.method == "PATCH") {
    if (segments.size() == 3 && segments[1] == "messages") {
      CenterFakeMessage* m = find_message(*mailbox, segments[2]);
      if (!m) return center_refusal(404, "no such message");
      // Each member is optional and applied on its own. One of the wrong type is passed over, and
      // the answer is still a success.
      if (const Value* v = member(body, "is_read"); v && v->is_boolean()) m->is_read = *v;
      if (const Value* v = member(body, "starred"); v && v->is_boolean()) m->starred = *v;
      if (const Value* v = member(body, "folder"); v && v->is_string()) m->folder = *v;
      return center_data({{"id", m->id}});
    }
  } else if (r.method == "POST") {
    if (rest == "/message-actions") return message_actions(body, *mailbox);
    if (rest == "/outbound") return outbound_post(body, *mailbox);
    if (rest == "/outbound-actions") return outbound_actions(body, *mailbox);
  }
  return center_refusal(404, "no such resource");
}

// Runs with the mutex held, taken by handle, so everything it calls may use State freely but must
// not lock the mutex again.
CenterAnswer MailCenterFake::State::route(const CenterRecordedRequest& r) {
  settle_sends();
  // The place that injected redirects point to. It answers success without a token, so a client
  // that wrongly follows a redirect leaves a second recorded request.
  if (r.path == kCenterRedirectTarget) return center_data(nullptr);
  // Has to stand before the desktop check, since "/api/v1/mail/desktop-auth/" also begins with the
  // desktop prefix.
  if (r.path.starts_with(kAuthPrefix) && r.method == "POST") {
    const std::string_view call = std::string_view(r.path).substr(kAuthPrefix.size());
    if (call == "start") return auth_start(r);
    if (call == "exchange") return auth_exchange(r);
    return center_refusal(404, "no such call");
  }
  if (!r.path.starts_with(kDesktopPrefix)) return center_refusal(404, "no such resource");
  const std::string_view rest = std::string_view(r.path).substr(kDesktopPrefix.size());
  // Turns away paths that merely begin alike: a GET to "/api/v1/mail/desktop-auth/start" leaves
  // "-auth/start" here and gets 404.
  if (!rest.starts_with('/')) return center_refusal(404, "no such resource");
  if (!r.authorization.starts_with("Bearer ")) return center_refusal(401, "no bearer token");
  auto subject = tokens.find(r.authorization.substr(7));
  if (subject == tokens.end()) return center_refusal(401, "token not live");
  return desktop(r, subject->second, rest);
}

void MailCenterFake::State::handle_with_reader(const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
  bool unread = false;
  {
    std::lock_guard lock(mutex);
    // Only looks ahead, because handle takes the rule itself; using it up here would spend two
    // counts on one request. The lock is released before the body is read, so a slow upload does
    // not hold up other requests.
    unread = next_fault_is(req.method, req.path, CenterFault::Kind::drop_unread);
  }
  std::string body;
  if (!unread) {
    reader([&](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
  }
  handle(req, res, std::move(body));
}

// Records the request, applies a fault if one is due, and otherwise answers. Where a fault stands
// relative to the routing decides whether the request had an effect: "drop" acts after it, while
// "status", "scripted" and the other drops act before it.
void MailCenterFake::State::handle(const httplib::Request& req, httplib::Response& res,
                                   std::string body) {
  CenterRecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) {
    r.raw_query = req.target.substr(q + 1);
  }
  if (auto parsed = boost::urls::parse_origin_form(req.target)) {
    // The option makes a plus sign decode to a space, as form-encoded queries expect. If the
    // target does not parse, query stays empty and raw_query still has the text.
    for (auto param : parsed->params(boost::urls::encoding_opts(true))) {
      r.query.emplace_back(param.key, param.value);
    }
  }
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.body = std::move(body);
  r.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds the peer's address as a header of its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(name, value);
  }

  std::optional<CenterFault> fault;
  std::function<void(const CenterRecordedRequest&)> observe;
  {
    std::lock_guard lock(mutex);
    // Recorded before any fault is applied, so requests() also shows those that got an error or no
    // answer.
    requests.push_back(r);
    fault = take_fault(r.method, r.path);
    observe = observer;
  }
  // Called on a copy and outside the lock, since the observer may want to call methods of the fake
  // that take the same mutex. It runs before the answer is made, so a slow observer delays the
  // client.
  if (observe) observe(r);
  if (fault && fault->kind == CenterFault::Kind::status) {
    res.status = fault->status;
    if (fault->status >= 300 && fault->status < 400) {
      res.set_header("Location", origin() + std::string(kCenterRedirectTarget));
    }
    res.set_content(center_refusal(fault->status, "fault").body, "application/json");
    return;
  }
  if (fault &&
      (fault->kind == CenterFault::Kind::drop_unread || fault->kind == CenterFault::Kind::refuse ||
       fault->kind == CenterFault::Kind::drop_read)) {
    // The request is recorded but changes nothing. The status set below goes to a socket that is
    // already shut down, so the client sees only the connection end.
    drop_center_connection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  if (fault && fault->kind == CenterFault::Kind::scripted) {
    res.status = fault->status;
    if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
    if (fault->status >= 300 && fault->status < 400) {
      res.set_header("Location", origin() + std::string(kCenterRedirectTarget));
    }
    res.set_content(fault->body, "application/json");
    return;
  }
  if (fault && fault->kind == CenterFault::Kind::stall) {
    // Sleeps without the lock, so other requests are answered meanwhile; afterwards this one is
    // handled normally.
    std::this_thread::sleep_for(fault->delay);
  }
  if (fault && fault->kind == CenterFault::Kind::sized_body) {
    Value envelope = Value::object();
    // The envelope {"data":""} takes 11 bytes by itself, so a body_bytes of 100 gets 89 letters.
    // Raising the value to at least 11 first keeps the unsigned subtraction from wrapping.
    envelope["data"] = std::string(std::max<std::size_t>(fault->body_bytes, 11) - 11, 'a');
    res.status = 200;
    res.set_content(json::write_ordered(envelope), "application/json");
    return;
  }

  CenterAnswer answer;
  if (AccountServiceFake::serves(r.path)) {
    account->before_answer(r.method, r.path);
    // The account fake gets the request without State::mutex held, unlike route below;
    // before_answer runs outside it too.
    auto served = account->route(r.method, r.path, r.authorization, r.body, r.headers);
    answer = {served.status, std::move(served.body)};
  } else {
    std::lock_guard lock(mutex);
    answer = route(r);
  }
  // The request has already taken effect here and only its answer is lost. This is the case that
  // sends a client back with the same request_id.
  if (fault && fault->kind == CenterFault::Kind::drop) {
    drop_center_connection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = answer.status;
  if (fault && fault->kind == CenterFault::Kind::cut_body) {
    // The provider runs after this function has returned, so it shares ownership of the text.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // Guarantees that half the body is at least one byte, so the client sees a started body and
    // not an empty one.
    if (body->size() < 2) body->append(2, ' ');
    // Announces the full length, sends the first half and then reports failure, which makes the
    // library give up the connection: of 10 bytes, 5 arrive.
    res.set_content_provider(body->size(), answer.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;
                             });
    return;
  }
  res.set_content(answer.body, answer.content_type);
  if (fault && fault->kind == CenterFault::Kind::refuse_after) {
    // The listening socket closes now (this answer still goes out); the
    // server is joined and brought back when the faults are cleared.
    std::lock_guard lock(mutex);
    refused_after = true;
    // Only asks the server to stop. Joining here would make the handler wait for itself, and
    // taking listener_mutex could block against a shut_down that waits for this handler. The
    // server object outlives the call because shut_down joins before it resets.
    server->stop();
  }
}

// Binds first and then starts the thread, so port is known when it returns. The previous thread
// must already be joined, because assigning over a joinable std::thread ends the process; callers
// run shut_down first.
std::expected<void, std::string> MailCenterFake::State::listen() {
  auto fresh = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, req.body);
  };
  // Bodies are read in the handler, so that a connection can go before.
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    handle_with_reader(req, res, reader);
  };
  fresh->Get(".*", handler);
  fresh->Post(".*", reading);
  fresh->Patch(".*", reading);
  fresh->Put(".*", reading);
  fresh->Delete(".*", handler);
  // One request per connection, so a dropped connection takes exactly one request with it and the
  // client has to connect again for the next.
  fresh->set_keep_alive_max_count(1);
  if (port == 0) {
    int bound = fresh->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(std::string("mail-center fake: no free port"));
    port = static_cast<uint16_t>(bound);
  } else {
    // The old listener's port may still be settling after a stop.
    bool bound = false;
    // Up to 100 tries 20 ms apart, so about two seconds before giving up.
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
      bound = fresh->bind_to_port("127.0.0.1", port);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!bound) {
      return std::unexpected("mail-center fake: port " + std::to_string(port) + " is taken");
    }
  }
  server = std::move(fresh);
  // Captures the plain pointer, which stays valid because shut_down joins this thread before it
  // resets the server.
  thread = std::thread([s = server.get()] { s->listen_after_bind(); });
  // A stop before the loop runs would be lost and the join would hang.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// May be called repeatedly; without a server it does nothing. The order is stop, join, reset,
// since the thread uses the server until it ends. Callers must not hold the mutex, which running
// handlers may still need.
void MailCenterFake::State::shut_down() {
  if (!server) return;
  server->stop();
  if (thread.joinable()) thread.join();
  server.reset();
}

std::expected<MailCenterFake, std::string> MailCenterFake::start() {
  // A dropped connection makes the server's next write fail; that must not
  // end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_unique<State>();
  if (auto listening = state->listen(); !listening) return std::unexpected(listening.error());
  // Made after listening because the account fake is given the origin, which includes the port
  // chosen there.
  state->account = std::make_unique<AccountServiceFake>(state->origin());
  return MailCenterFake(std::move(state));
}

MailCenterFake::MailCenterFake(std::unique_ptr<State> state) : state_(std::move(state)) {}
MailCenterFake::MailCenterFake(MailCenterFake&&) noexcept = default;
MailCenterFake& MailCenterFake::operator=(MailCenterFake&&) noexcept = default;
MailCenterFake::~MailCenterFake() {
  // A moved-from object has no state and nothing to stop.
  if (!state_) return;
  // The watcher goes first and before listener_mutex is taken: it may be waiting for that mutex in
  // follow_refusal, and it could otherwise bring the listener back after the shutdown.
  if (state_->watcher.joinable()) {
    state_->watcher.request_stop();
    state_->watcher.join();
  }
  std::lock_guard listener(state_->listener_mutex);
  state_->shut_down();
}

std::string MailCenterFake::origin() const { return state_->origin(); }
uint16_t MailCenterFake::port() const { return state_->port; }
void MailCenterFake::stop() {
  std::lock_guard listener(state_->listener_mutex);
  state_->shut_down();
}
// Also false while a refusal has the listener down, because follow_refusal goes through shut_down,
// which resets the server.
bool MailCenterFake::running() const { return state_->server != nullptr; }

// Keeps everything but the listener: messages, tokens, faults and recorded requests carry over,
// and the port stays the same.
std::expected<void, std::string> MailCenterFake::restart() {
  std::lock_guard listener(state_->listener_mutex);
  state_->shut_down();
  return state_->listen();
}

// Brings the listener in line with the current rules and can be called at any time. It must not
// run on a handler thread or with the mutex held, because shut_down waits for handlers to finish.
void MailCenterFake::State::follow_refusal() {
  std::lock_guard listener(listener_mutex);
  bool refuse = false;
  {
    std::lock_guard lock(mutex);
    // Looks only at whether such a rule exists, not at its count: a refusal stands until the rule
    // is removed.
    refuse = std::ranges::any_of(
        faults, [](const CenterFaultRule& r) { return r.fault.kind == CenterFault::Kind::refuse; });
    // After a refuse_after the socket is closed but the server object and its thread remain.
    // Setting refusing to true sends this case into the second branch below, which joins the old
    // server and listens anew; setting it to false sends the other case into the first.
    if (refused_after && !refuse) {
      refused_after = false;
      refusing = true;  // brought back below
    } else if (refused_after) {
      refused_after = false;
      refusing = false;  // taken down below with the rest
    }
  }
  if (refuse && !refusing) {
    shut_down();
    refusing = true;
  } else if (!refuse && refusing) {
    refusing = false;
    shut_down();
    (void)listen();
  }
}

void MailCenterFake::State::watch(std::stop_token stop, std::filesystem::path file) {
  std::uint64_t seen = 0;
  // Without this flag a first file with generation 0, such as the one watch_control_file writes,
  // would equal the starting value of seen and go unanswered.
  bool first = true;
  while (!stop.stop_requested()) {
    auto control = read_fault_control(file);
    if (control && (first || control->generation != seen)) {
      first = false;
      seen = control->generation;
      std::vector<CenterFaultRule> rules;
      if (auto list = control->body.find("faults");
          list != control->body.end() && list->is_array()) {
        for (const auto& item : *list) {
          auto spec = read_center_fault(item);
          if (!spec) continue;  // the writer's tests see it in the fake's behaviour
          rules.push_back(
              {std::move(spec->method), std::move(spec->path), spec->fault, spec->times, true});
        }
      }
      {
        std::lock_guard lock(mutex);
        // Replaces the rules of the previous generation only. The new ones go at the end, and
        // take_fault searches from there, so they win over older rules from fail() for the same
        // method and path.
        std::erase_if(faults, [](const CenterFaultRule& r) { return r.from_control_file; });
        faults.insert(faults.end(), rules.begin(), rules.end());
        // Each new generation sets the delay again, to 0 when the member is missing, and so
        // overrides an earlier set_send_delay.
        send_delay = std::chrono::milliseconds(control->body.value("sendDelayMs", 0));
      }
      // Must come before the answer below, so that whoever waits for that answer finds the rules
      // in force and the listener already up or down.
      follow_refusal();
      answer_fault_control(file, seen);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<void, std::string> MailCenterFake::watch_control_file(std::filesystem::path file) {
  if (state_->watcher.joinable()) return std::unexpected(std::string("already watching"));
  // A file that is already there is left alone, and its rules apply from the first read.
  if (!std::filesystem::exists(file)) {
    if (auto wrote = write_file(file, R"({"generation":0,"faults":[]})"); !wrote) return wrote;
  }
  state_->watcher = std::jthread(
      [state = state_.get(), file](std::stop_token stop) { state->watch(stop, file); });
  return {};
}

void MailCenterFake::set_send_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->send_delay = delay;
}

void MailCenterFake::set_mailboxes(const std::string& subject,
                                   std::vector<CenterMailboxSeed> mailboxes) {
  std::lock_guard lock(state_->mutex);
  state_->mailboxes[subject] = std::move(mailboxes);
}

std::string MailCenterFake::issue_token(const std::string& subject) {
  std::lock_guard lock(state_->mutex);
  return state_->new_token(subject);
}

// Clients holding these tokens get 401 from their next call on; other subjects are not touched.
void MailCenterFake::revoke_tokens(const std::string& subject) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->tokens, [&](const auto& entry) { return entry.second == subject; });
}

bool MailCenterFake::token_live(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens.contains(token);
}

std::vector<std::string> MailCenterFake::flows() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& flow : state_->flows) out.push_back(flow.id);
  return out;
}

// Stands in for the user approving the sign-in; the client learns of it at its next exchange.
// Until then a second call simply replaces the subject. An unknown or finished flow gives false.
bool MailCenterFake::confirm(const std::string& flow, const std::string& subject) {
  std::lock_guard lock(state_->mutex);
  auto found = std::ranges::find(state_->flows, flow, &CenterFakeFlow::id);
  if (found == state_->flows.end() || found->done) return false;
  found->subject = subject;
  return true;
}

// Takes no lock itself, since flows() and confirm() each lock the mutex and it cannot be taken
// twice by one thread. It tries only the newest flow: if that one is finished the result is false,
// even with older ones open.
bool MailCenterFake::confirm_latest(const std::string& subject) {
  auto all = flows();
  return !all.empty() && confirm(all.back(), subject);
}

std::string MailCenterFake::add_message(CenterMessageSeed seed) {
  CenterFakeMessage m;
  m.id = seed.id.empty() ? uuid::v4() : std::move(seed.id);
  m.mailbox = std::move(seed.mailbox);
  m.folder = std::move(seed.folder);
  m.subject = std::move(seed.subject);
  m.sender = std::move(seed.sender);
  m.recipients = std::move(seed.recipients);
  m.received_at = seed.received_at.empty() ? now_rfc3339() : std::move(seed.received_at);
  m.text_body = std::move(seed.text_body);
  m.is_read = seed.is_read;
  m.starred = seed.starred;
  m.attachments = std::move(seed.attachments);
  std::lock_guard lock(state_->mutex);
  state_->messages.push_back(std::move(m));
  // Read from the stored message because m has been moved from, and while the lock is still held.
  // A given id is returned exactly as it was seeded.
  return state_->messages.back().id;
}

// Wants the id exactly as add_message returned it, without the UUID forms the HTTP side accepts.
// An unknown id gives JSON null.
Value MailCenterFake::message(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& m : state_->messages) {
    if (m.id == id) return message_detail(m);
  }
  return nullptr;
}

// Unlike the HTTP list it has no pages and includes trashed items, each marked as such.
std::vector<Value> MailCenterFake::outbound(const std::string& mailbox) const {
  std::lock_guard lock(state_->mutex);
  // No request may have come in since a send fell due, so the status has to be brought up to date
  // here.
  state_->settle_sends();
  std::vector<const CenterFakeOutbound*> kept;
  for (const auto& o : state_->outbound) {
    if (o.mailbox == mailbox) kept.push_back(&o);
  }
  std::ranges::sort(kept, [](auto* a, auto* b) { return a->seq > b->seq; });
  std::vector<Value> out;
  for (const auto* o : kept) {
    Value item = outbound_item(*o);
    item["trashed"] = o->trashed;
    out.push_back(std::move(item));
  }
  return out;
}

bool MailCenterFake::set_outbound_status(const std::string& id, const std::string& status) {
  std::lock_guard lock(state_->mutex);
  for (auto& o : state_->outbound) {
    if (o.id == id) {
      o.status = status;
      // Cancels a send still under way; otherwise settle_sends would later touch the item again.
      o.sent_at.reset();
      return true;
    }
  }
  return false;
}

// A negative times lasts until the faults are cleared, and a later rule for the same method and
// path goes ahead of an earlier one. A refuse rule closes the whole listener, not just the given
// path.
void MailCenterFake::fail(std::string method, std::string path, CenterFault fault, int times) {
  {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back({std::move(method), std::move(path), fault, times});
  }
  // Called after the lock is released, because follow_refusal takes listener_mutex first and then
  // this mutex.
  if (fault.kind == CenterFault::Kind::refuse) state_->follow_refusal();
}

// Also removes rules that came from the control file; they return only when the file gets a new
// generation. A listener closed by a refusal is back when this returns, provided its port could be
// bound again.
void MailCenterFake::clear_faults() {
  {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
  }
  state_->follow_refusal();
}

AccountServiceFake& MailCenterFake::account() { return *state_->account; }

// The observer runs on a server thread inside the request, so it must not call what shuts the
// listener down, such as stop or restart: that would wait for the very request it is in.
void MailCenterFake::on_request(std::function<void(const CenterRecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<CenterRecordedRequest> MailCenterFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Compares the path without its query, and the method with case.
std::vector<CenterRecordedRequest> MailCenterFake::requests(std::string_view method,
                                                            std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<CenterRecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void MailCenterFake::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace kiv::testing
