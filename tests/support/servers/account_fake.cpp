/*
 * Answers the vendor account service's HTTP routes from memory: browser sign-in flows, token
 * exchange and refresh, the user's profile, translation settings, and the managed AI and
 * transcription endpoints. A sign-in runs create_flow, then complete_flow from the test, then
 * poll_flow for the ticket, then exchange, which turns the ticket into a token pair. The bearer
 * routes accept an access token only while its entry in access_ is live. route holds mutex_ while
 * its handler runs, so the handlers and the new_pair and user helpers lock nothing themselves,
 * while the test-facing setters and queries take the lock on their own. before_answer is a
 * separate step that can park a request until others arrive.
 */
#include "tests/support/servers/account_fake.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"

namespace kiv::testing {

using json::Value;

namespace {

constexpr std::string_view kFlows = "/api/v1/auth/desktop/flows";
// Differs from kFlows by the closing slash: what follows it is the flow id. A GET on the bare
// kFlows path matches neither flow route and ends as a 404.
constexpr std::string_view kFlowPrefix = "/api/v1/auth/desktop/flows/";
constexpr std::string_view kExchange = "/api/v1/auth/desktop/ticket-exchange";
constexpr std::string_view kRefresh = "/api/v1/auth/refresh";
constexpr std::string_view kMe = "/api/v1/auth/me";
constexpr std::string_view kActivity = "/api/v1/me/product-activity/mail";
constexpr std::string_view kCompletions = "/api/v1/products/managed/v1/chat/completions";
constexpr std::string_view kTranslationSettings = "/api/v1/products/mail/translation-settings";
constexpr std::string_view kCredits = "/api/v1/products/managed/credits";
constexpr std::string_view kModels = "/api/v1/products/managed/v1/models";
constexpr std::string_view kManagedRequests = "/api/v1/products/managed/requests/";
constexpr std::string_view kTranscriptions =
    "/api/v1/products/managed/v1/audio/transcriptions/mail";

// Success answers carry their payload under "data" and failures under "error", so a client can
// tell them apart by the member as well as by the status.
AccountFakeAnswer account_data(Value value) {
  Value envelope = Value::object();
  envelope["data"] = std::move(value);
  return {200, json::write_ordered(envelope)};
}

AccountFakeAnswer account_error(int status, std::string_view code, std::string_view message) {
  Value envelope = Value::object();
  envelope["error"] = Value{{"code", code}, {"message", message}};
  return {status, json::write_ordered(envelope)};
}

// A version 4 UUID without its four hyphens, which leaves 32 hexadecimal digits; it makes tickets
// and tokens distinct from one another.
std::string account_random_hex() {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return id;
}

// Text that does not parse becomes a default Value instead of an error, so a handler needs just
// its own shape check to answer 400 for broken JSON and for a wrong body alike.
Value account_parse(const std::string& body) {
  auto parsed = json::parse_strict(body);
  return parsed ? std::move(*parsed) : Value();
}

// Strict shape check: exactly these members, in this order as the Value iterates, each a string.
// With {"refresh_token"} expected, a body that also has "extra" fails on size, 2 against 1. Once
// it returns true, callers can read the members as strings without further checks.
bool account_members_in_order(const Value& body, std::initializer_list<std::string_view> names) {
  if (!body.is_object() || body.size() != names.size()) return false;
  auto it = body.begin();
  for (auto name : names) {
    if (it.key() != name || !it->is_string()) return false;
    ++it;
  }
  return true;
}

// HTTP header names compare without regard to case. The first match wins, and the pointer refers
// into `headers`, so it must not outlive that vector; null means absent, which differs from a
// header that is present but empty.
const std::string* account_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

// Percent-encodes everything except the URL unreserved characters, so an id holding "&" or "#"
// stays one query value: "a&b" becomes "a%26b".
std::string account_query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The unsigned value keeps the table index in range: byte 0xC3 gives 0xC and 0x3, written
    // "%C3". With a signed char the shift would yield a negative index.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

bool is_managed_route(std::string_view path) {
  return path == kCredits || path == kModels || path == kTranscriptions;
}

// GET is accepted on the three fixed managed paths, but POST only on transcriptions; a POST to
// credits therefore ends as a 404 in route.
bool is_managed_request(std::string_view method, std::string_view path) {
  return (method == "GET" && is_managed_route(path)) ||
         (method == "POST" && path == kTranscriptions);
}

// 36 characters of lower-case hexadecimal digits in the 8-4-4-4-12 form.
bool is_lower_hyphenated_uuid(std::string_view key) {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case digits fail here, since only 0-9 and a-f pass outside the four hyphen positions.
    // The version and variant digits are not examined.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The credits answer while managed_credits_ is null, so setting a null value brings this one back.
Value default_managed_credits() {
  return Value{
      {"enabled", true},
      {"summary", {{"available_micro", 5'000'000}, {"reserved_micro", 0}, {"debt_micro", 0}}},
      {"buckets", Value::array()},
      {"next_grants", Value::array()}};
}

Value default_voice_disclosures() {
  return Value::array({Value{{"reviewId", "voice-review-1"},
                             {"provider", "Speech Provider"},
                             {"termsUrl", "https://speech.example.test/terms"},
                             {"retention", "none"},
                             {"deletion", "immediate"},
                             {"processingRegion", "EU"}}});
}

}  // namespace

// Tells a host server which paths belong to this fake. The whole auth prefix is claimed, so an
// unknown auth path also comes to route and gets its 404 there. A new route outside that prefix
// must be added both here and in route.
bool AccountServiceFake::serves(std::string_view path) {
  return path.starts_with("/api/v1/auth/") || path == kActivity || path == kCompletions ||
         path == kTranslationSettings || is_managed_route(path) ||
         path.starts_with(kManagedRequests);
}

AccountFakeAnswer AccountServiceFake::route(
    const std::string& method, const std::string& path, const std::string& authorization,
    const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard lock(mutex_);
  if (method == "POST" && path == kFlows) return create_flow(body);
  if (method == "GET" && path.starts_with(kFlowPrefix)) {
    return poll_flow(path.substr(kFlowPrefix.size()));
  }
  if (method == "POST" && path == kExchange) return exchange(body);
  if (method == "POST" && path == kRefresh) return refresh(body);
  // Works out whether method and path name a bearer route before looking at the token, so an
  // unknown route or a wrong method is a 404 even without authorization. Past this gate the
  // dispatch below can mostly compare the path alone.
  const bool managed_request_route = method == "GET" && path.starts_with(kManagedRequests);
  const bool bearer_route =
      (method == "GET" && path == kMe) || managed_request_route ||
      (method == "POST" && (path == kActivity || path == kCompletions)) ||
      ((method == "GET" || method == "POST") && path == kTranslationSettings) ||
      is_managed_request(method, path);
  if (!bearer_route) return account_error(404, "NOT_FOUND", "no such route");
  if (!authorization.starts_with("Bearer ")) {
    return account_error(401, "AUTH_INVALID_TOKEN", "no bearer token");
  }
  // The 7 skips "Bearer " with its space. Retired tokens stay in the map with live false, and they
  // get the same 401 as tokens that were never issued.
  auto token = access_.find(authorization.substr(7));
  if (token == access_.end() || !token->second.live) {
    return account_error(401, "AUTH_INVALID_TOKEN", "token expired");
  }
  if (path == kMe) return me(token->second.user_id);
  if (managed_request_route) return managed_request(headers, path.substr(kManagedRequests.size()));
  if (path == kActivity) return activity(body);
  if (path == kTranslationSettings)
    return translation_settings(method, token->second.user_id, body);
  if (path == kCredits) return managed_credits();
  if (path == kModels) return managed_models();
  if (path == kTranscriptions) {
    return method == "GET" ? voice_disclosures() : transcription(headers, body);
  }
  // The path left over at this point is kCompletions; a route newly added to bearer_route without
  // its own branch above would land here.
  return completions(headers, body);
}

AccountFakeAnswer AccountServiceFake::create_flow(const std::string& body) {
  const Value request = account_parse(body);
  if (!request.is_object() || request.size() != 1 || request.value("client", "") != "kiv-mail") {
    return account_error(400, "INVALID_REQUEST", "the body is {\"client\":\"kiv-mail\"}");
  }
  Flow flow;
  // The argument of value_or is evaluated even when an id was set, so seq_ advances for each flow.
  // The counter is shared with device ids: from 0, a first flow is "flow-1" and the exchange after
  // it gives "device-2".
  flow.id = next_flow_id_.value_or("flow-" + std::to_string(++seq_));
  next_flow_id_.reset();
  flow.ticket = "ticket-" + account_random_hex();
  Value reply = Value::object();
  reply["flow_id"] = flow.id;
  reply["login_url"] = origin_ + "/login?flow=" + account_query_encode(flow.id);
  // Only reported to the client: flows here do not lapse with time.
  reply["expires_in"] = 600;
  // A scripted reply replaces the whole payload. If it carries a string flow_id, the stored flow
  // takes that id too, so that polling and completing by the id the client saw find it; otherwise
  // the flow keeps the id chosen above.
  if (scripted_flow_) {
    reply = std::move(*scripted_flow_);
    // Moving the value out leaves the optional engaged, so it must be reset or the next flow would
    // be scripted as well.
    scripted_flow_.reset();
    if (const auto* id = reply.is_object() ? &reply["flow_id"] : nullptr; id && id->is_string()) {
      flow.id = id->get<std::string>();
    }
  }
  flows_.push_back(std::move(flow));
  return account_data(std::move(reply));
}

AccountFakeAnswer AccountServiceFake::poll_flow(const std::string& id) {
  auto flow = std::ranges::find(flows_, id, &Flow::id);
  if (flow == flows_.end()) return account_error(404, "FLOW_NOT_FOUND", "no such flow");
  // The ticket is shown only between completion and exchange. Before the user signs in, and again
  // once the ticket is spent, the flow reads as pending.
  if (!flow->user_id || flow->exchanged) return account_data(Value{{"status", "pending"}});
  return account_data(Value{{"status", "completed"}, {"ticket", flow->ticket}});
}

AccountFakeAnswer AccountServiceFake::exchange(const std::string& body) {
  const Value request = account_parse(body);
  if (!account_members_in_order(request, {"device_name", "flow_id", "ticket"})) {
    return account_error(400, "INVALID_REQUEST", "the body is {device_name, flow_id, ticket}");
  }
  auto flow = std::ranges::find(flows_, request["flow_id"].get<std::string>(), &Flow::id);
  // An unknown flow, one not yet completed, one already exchanged and a wrong ticket share one
  // answer. The user_id test comes before the dereference further down.
  if (flow == flows_.end() || !flow->user_id || flow->exchanged ||
      flow->ticket != request["ticket"].get<std::string>()) {
    return account_error(400, "TICKET_INVALID", "unknown or used ticket");
  }
  // Marks the ticket as spent, so a second exchange of the same flow is refused.
  flow->exchanged = true;
  const AccountFakeUser* u = user(*flow->user_id);
  auto [access, refresh_token] = new_pair(*flow->user_id);
  Value reply = Value::object();
  reply["access_token"] = access;
  reply["refresh_token"] = refresh_token;
  reply["device_id"] = "device-" + std::to_string(++seq_);
  // complete_flow accepts ids that add_user never registered, so the user may be missing; the
  // email is then an empty string.
  reply["email"] = u ? u->email : std::string();
  return account_data(std::move(reply));
}

// Rotates the pair: the presented refresh token works once, and the access tokens of that user are
// all retired before a new pair is made. Other refresh tokens of the same user stay live.
AccountFakeAnswer AccountServiceFake::refresh(const std::string& body) {
  const Value request = account_parse(body);
  if (!account_members_in_order(request, {"refresh_token"})) {
    return account_error(400, "INVALID_REQUEST", "the body is {\"refresh_token\"}");
  }
  auto token = refresh_.find(request["refresh_token"].get<std::string>());
  if (token == refresh_.end() || !token->second.live) {
    return account_error(401, "AUTH_INVALID_TOKEN", "refresh token retired");
  }
  token->second.live = false;
  // Copied out because new_pair adds to refresh_, and the id should not hang on an entry of the
  // map being changed.
  const std::string user_id = token->second.user_id;
  for (auto& [_, t] : access_) {
    if (t.user_id == user_id) t.live = false;
  }
  auto [access, refresh_token] = new_pair(user_id);
  return account_data(Value{{"access_token", access}, {"refresh_token", refresh_token}});
}

AccountFakeAnswer AccountServiceFake::me(const std::string& user_id) {
  const AccountFakeUser* u = user(user_id);
  // Works on a copy, so the filled-in user_id is not written back to the registered user. A
  // profile that already has a user_id keeps its own, and an unregistered user gets an object with
  // just that member.
  Value profile = u ? u->profile : Value::object();
  if (!profile.contains("user_id")) profile["user_id"] = user_id;
  return account_data(std::move(profile));
}

AccountFakeAnswer AccountServiceFake::activity(const std::string& body) {
  const Value request = account_parse(body);
  if (!account_members_in_order(request, {"channel", "platform", "version"})) {
    return account_error(400, "INVALID_REQUEST", "the body is {channel, platform, version}");
  }
  return account_data(Value{{"accepted", true}});
}

AccountFakeAnswer AccountServiceFake::translation_settings(const std::string& method,
                                                           const std::string& user_id,
                                                           const std::string& body) {
  // A POST stores the flag and then falls through to the reply a GET gives, so both report the
  // stored state. A user with no entry reads as false.
  if (method == "POST") {
    const Value request = account_parse(body);
    if (!request.is_object() || request.size() != 1 || !request.contains("enabled") ||
        !request["enabled"].is_boolean()) {
      return account_error(400, "INVALID_REQUEST", "the body is {\"enabled\": bool}");
    }
    translation_[user_id] = request["enabled"].get<bool>();
  }
  auto found = translation_.find(user_id);
  return account_data(Value{{"enabled", found != translation_.end() && found->second}});
}

void AccountServiceFake::set_translation(const std::string& user_id, bool enabled) {
  std::lock_guard lock(mutex_);
  translation_[user_id] = enabled;
}

bool AccountServiceFake::translation(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  auto found = translation_.find(user_id);
  return found != translation_.end() && found->second;
}

AccountFakeAnswer AccountServiceFake::completions(
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // The first header missing or empty in this order is the one named in the error. The idempotency
  // key need only be non-empty here, whereas transcription demands a lower-case UUID.
  for (auto name : {"X-KIV-Product", "X-KIV-Mail-Data-Reviews", "Idempotency-Key"}) {
    const std::string* v = account_header(headers, name);
    if (!v || v->empty())
      return account_error(400, "INVALID_REQUEST", std::string("missing ") + name);
  }
  if (!account_parse(body).is_object())
    return account_error(400, "INVALID_REQUEST", "no JSON body");
  // Sent as written, without the "data" envelope of the other successes, and the same whatever the
  // request asked.
  return {200,
          R"({"choices":[{"index":0,"message":{"role":"assistant","content":"managed answer"},)"
          R"("finish_reason":"stop"}]})"};
}

AccountFakeAnswer AccountServiceFake::managed_credits() const {
  return account_data(managed_credits_.is_null() ? default_managed_credits() : managed_credits_);
}

// There is no built-in default as there is for credits and disclosures: managed_models_ goes out
// as it is held.
AccountFakeAnswer AccountServiceFake::managed_models() const {
  return account_data(managed_models_);
}

AccountFakeAnswer AccountServiceFake::voice_disclosures() const {
  return account_data(voice_disclosures_.is_null() ? default_voice_disclosures()
                                                   : voice_disclosures_);
}

// Checks run in a fixed order: key, data reviews, body shape, base64. A request wrong in several
// ways therefore reports the earliest; with a bad key and no reviews it gets the INVALID_REQUEST
// about the key.
AccountFakeAnswer AccountServiceFake::transcription(
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body) const {
  const std::string* key = account_header(headers, "Idempotency-Key");
  if (!key || !is_lower_hyphenated_uuid(*key)) {
    return account_error(400, "INVALID_REQUEST", "Idempotency-Key is a lower-case UUID");
  }
  const std::string* reviews = account_header(headers, "X-KIV-Mail-Data-Reviews");
  if (!reviews || reviews->empty()) {
    return account_error(400, "KIV_MAIL_DATA_CONSENT_REQUIRED", "no data reviews");
  }
  const Value request = account_parse(body);
  // The size test comes before begin(), so an empty object is turned away before its first key is
  // read. Consent must be the JSON value true, not a string.
  if (!request.is_object() || request.size() != 2 || request.begin().key() != "consent" ||
      request["consent"] != true || !request["pcm"].is_string()) {
    return account_error(400, "INVALID_REQUEST", "the body is {\"consent\":true,\"pcm\"}");
  }
  // The decoded audio is dropped; decoding only proves the encoding, and the reply is the
  // transcript_ set by the test.
  if (!base64::decode(request["pcm"].get<std::string>(), base64::Alphabet::standard,
                      base64::Padding::with)) {
    return account_error(400, "INVALID_REQUEST", "pcm is standard padded base64");
  }
  return account_data(Value{{"text", transcript_}});
}

void AccountServiceFake::set_managed_credits(Value data) {
  std::lock_guard lock(mutex_);
  managed_credits_ = std::move(data);
}

void AccountServiceFake::set_managed_models(Value models) {
  std::lock_guard lock(mutex_);
  managed_models_ = std::move(models);
}

void AccountServiceFake::set_voice_disclosures(Value disclosures) {
  std::lock_guard lock(mutex_);
  voice_disclosures_ = std::move(disclosures);
}

void AccountServiceFake::set_transcript(std::string text) {
  std::lock_guard lock(mutex_);
  transcript_ = std::move(text);
}

AccountFakeAnswer AccountServiceFake::managed_request(
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& uuid) const {
  const std::string* product = account_header(headers, "X-KIV-Product");
  if (!product || *product != "mail") {
    return account_error(400, "INVALID_REQUEST", "X-KIV-Product must be mail");
  }
  // Scripted answers are returned whole, status included, and are not used up: asking again for
  // the same uuid gives the same answer until it is scripted anew.
  auto scripted = managed_requests_.find(uuid);
  if (scripted == managed_requests_.end()) {
    return account_error(404, "NOT_FOUND", "no such managed request");
  }
  return scripted->second;
}

void AccountServiceFake::script_managed_request(const std::string& uuid, AccountFakeAnswer answer) {
  std::lock_guard lock(mutex_);
  managed_requests_[uuid] = std::move(answer);
}

// Wraps a record in the success envelope with status 200, ready to be passed to
// script_managed_request.
AccountFakeAnswer AccountServiceFake::managed_request_record(Value data) {
  return account_data(std::move(data));
}

// Issues a live access and refresh token for the user; the caller must hold mutex_. Earlier tokens
// are left alone, so retiring them is up to refresh. issued_ keeps both strings for good.
std::pair<std::string, std::string> AccountServiceFake::new_pair(const std::string& user_id) {
  std::string access = "acct-access-" + account_random_hex();
  std::string refresh_token = "acct-refresh-" + account_random_hex();
  access_[access] = {user_id, true};
  refresh_[refresh_token] = {user_id, true};
  issued_.push_back(access);
  issued_.push_back(refresh_token);
  return {access, refresh_token};
}

// The first match wins when an id was added twice. Callers use the pointer only while mutex_ is
// held, since add_user changes the list it points into.
const AccountFakeUser* AccountServiceFake::user(const std::string& user_id) const {
  for (const auto& u : users_) {
    if (u.user_id == user_id) return &u;
  }
  return nullptr;
}

void AccountServiceFake::add_user(AccountFakeUser user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

// There is one slot: a second call before the next create_flow replaces the first reply.
void AccountServiceFake::script_next_flow(Value reply) {
  std::lock_guard lock(mutex_);
  scripted_flow_ = std::move(reply);
}

// Applies to the next flow only. If a scripted reply with a string flow_id is waiting too, that id
// wins.
void AccountServiceFake::set_next_flow_id(std::string id) {
  std::lock_guard lock(mutex_);
  next_flow_id_ = std::move(id);
}

std::vector<std::string> AccountServiceFake::flows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& f : flows_) out.push_back(f.id);
  return out;
}

// Plays the user finishing the sign-in in the browser. Until the exchange it may be called again
// and the last user_id counts; after it, the result is false and nothing changes.
bool AccountServiceFake::complete_flow(const std::string& flow, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find(flows_, flow, &Flow::id);
  if (found == flows_.end() || found->exchanged) return false;
  found->user_id = user_id;
  return true;
}

// flows() and complete_flow each take the lock themselves, so it is not held here. The ids come in
// creation order, which makes back() the newest; a flow created between the two calls is not the
// one completed.
bool AccountServiceFake::complete_latest(const std::string& user_id) {
  auto all = flows();
  return !all.empty() && complete_flow(all.back(), user_id);
}

// Refresh tokens stay live, so a client that now gets a 401 can still obtain a new pair through
// refresh.
void AccountServiceFake::expire_access_tokens(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  for (auto& [_, t] : access_) {
    if (t.user_id == user_id) t.live = false;
  }
}

// Gives a test a working pair without running a flow; tokens the user already has remain live.
std::pair<std::string, std::string> AccountServiceFake::issue_tokens(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  return new_pair(user_id);
}

// Includes retired tokens, access before refresh for each pair, in the order of issue.
std::vector<std::string> AccountServiceFake::all_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// With several live tokens for one user, whichever comes first in the map's iteration is returned.
std::optional<std::string> AccountServiceFake::live_access_token(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [token, t] : access_) {
    if (t.user_id == user_id && t.live) return token;
  }
  return std::nullopt;
}

bool AccountServiceFake::access_live(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = access_.find(token);
  return found != access_.end() && found->second.live;
}

bool AccountServiceFake::refresh_live(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = refresh_.find(token);
  return found != refresh_.end() && found->second.live;
}

// Method and path must equal the request's exactly, with no prefix matching. A count of 0 parks
// nothing, and `limit` bounds how long each parked request waits.
void AccountServiceFake::hold(std::string method, std::string path, std::size_t count,
                              std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  holds_.push_back({std::move(method), std::move(path), count, 0, limit});
}

void AccountServiceFake::release(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& h : holds_) {
    // Filling the count makes the waiting predicate true and also spends the hold, so later
    // requests on the route pass it by.
    if (h.method == method && h.path == path) h.arrived = h.count;
  }
  held_.notify_all();
}

// Takes mutex_ itself, so it belongs before route rather than inside a handler. Waiting gives the
// lock up, which lets other requests be answered and further ones arrive meanwhile.
void AccountServiceFake::before_answer(const std::string& method, const std::string& path) {
  std::unique_lock lock(mutex_);
  for (auto& h : holds_) {
    // A spent hold is skipped, so a later hold on the same route can take the next requests. With
    // count 2, the first request waits, the second brings arrived to 2 and frees both, and a third
    // is not held.
    if (h.method != method || h.path != path || h.arrived >= h.count) continue;
    ++h.arrived;
    held_.notify_all();
    const std::size_t count = h.count;
    Hold* hold = &h;
    // Ends when enough requests have arrived, on release, or at the limit. After a timeout the
    // request simply goes on, and its arrival stays counted.
    held_.wait_for(lock, h.limit, [&] { return hold->arrived >= count; });
    return;
  }
}

}  // namespace kiv::testing
