/*
 * Runs an HTTPS server on a loopback port in its own thread and answers from state that a test may
 * change while the server is up. handle() records a request and chooses catalogue, signature or
 * package by its path; serve_package() then sets status and headers and leaves the body to a
 * callback that the library runs piece by piece. Test and server threads share one State under one
 * mutex, and one condition variable carries the signals both ways. For a stall the order is
 * set_fault(), the client's download, wait_for_stall(), release(); the next set_fault() arms the
 * hold again.
 */
#include "tests/support/servers/update_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/base64.h"
#include "base/json_value.h"
#include "tests/support/servers/tls_fake_server.h"

namespace kiv::testing {

struct UpdateFake::State {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  uint16_t port = 0;
  // Guards the answers, faults, flags and counters below. `port` is read without it, because
  // start() stores the port before the listening thread exists.
  mutable std::mutex mutex;
  std::condition_variable changed;
  int catalogue_status = 404;
  std::string catalogue_body;
  std::map<std::string, std::string> packages;
  // Per package path: its signature as each fault answers it.
  std::map<std::string, std::map<SignatureFault, std::string>> signatures;
  SignatureFault signature_fault = SignatureFault::None;
  PackageFault fault = PackageFault::None;
  std::uint64_t fault_bytes = 0;
  int fault_status = 0;
  bool released = false;
  // Counts releases, so that a held answer still ends when set_fault()
  // clears `released` before the holding thread has woken to see it.
  std::uint64_t releases = 0;
  bool stalled = false;
  bool stopping = false;
  std::vector<UpdateFakeRequest> requests;
  int catalogue_count = 0;
  int package_count = 0;
  int signature_count = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  // Holds the caller (with `lock` on `mutex`) until a release or the stop.
  void hold(std::unique_lock<std::mutex>& lock);
  void serve_package(const httplib::Request& req, httplib::Response& res, std::string bytes);
};

namespace {

constexpr const char* kCataloguePath = "/api/v1/download/packages";

// A held answer waits for release() or the fake's stop; this bound only
// keeps a forgotten release from holding a thread for ever, and outlasts
// every test's own wait on what the client does meanwhile.
constexpr auto kHoldLimit = std::chrono::minutes(10);

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Gives a null key when the file cannot be opened or parsed. sign() and test_package_public_key()
// turn that into an empty string, so a missing key shows up as an empty signature rather than as
// an error here.
Key read_test_key() {
  const std::string path = std::string(KIV_TEST_SERVERS_DIR) + "/update_signing_test_key.pem";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return nullptr;
  Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return key;
}

// Read once, on first use, and kept for the whole process; a failed read is kept too, and later
// calls do not try the file again.
const Key& test_key() {
  static const Key key = read_test_key();
  return key;
}

const Key& unknown_key() {
  // Made afresh in each process and never written out, so its signatures are well formed but match
  // no public key a client could have been built with.
  static const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return key;
}

std::string sign(EVP_PKEY* key, std::string_view bytes) {
  if (!key) return {};
  // An Ed25519 signature is 64 bytes. `length` goes in as the room available and comes back as the
  // bytes written, which the resize below applies.
  std::string out(64, '\0');
  std::size_t length = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and it has to be signed in one call
  // rather than with update steps.
  const bool signed_ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signed_ok) return {};
  out.resize(length);
  return out;
}

constexpr std::string_view kSignatureSuffix = ".sig";

// "bytes=N-" as a file server reads it; none for anything else.
std::optional<std::uint64_t> open_range_start(const std::string& range) {
  constexpr std::string_view prefix = "bytes=";
  if (!range.starts_with(prefix) || !range.ends_with('-')) return std::nullopt;
  // For "bytes=100-" the prefix is 6 of 10 characters, so 3 remain before the dash: "100".
  // "bytes=-" leaves no digits and "bytes=0-99" does not end in a dash; both give none, and the
  // caller then treats the request as one without a range.
  const std::string digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

}  // namespace

void UpdateFake::State::hold(std::unique_lock<std::mutex>& lock) {
  // Read under the same lock as the wait, so a release cannot slip in between. With `releases` at
  // 0, release() makes it 1; even if set_fault() clears `released` before this thread wakes, 1 !=
  // 0 ends the wait. The wait gives up the mutex meanwhile, which lets the test call release() at
  // all.
  const std::uint64_t seen = releases;
  changed.wait_for(lock, kHoldLimit,
                   [this, seen] { return released || releases != seen || stopping; });
}

void UpdateFake::State::handle(const httplib::Request& req, httplib::Response& res) {
  // The fake answers ranges itself, as the faults need; the library would
  // otherwise cut the answer a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::unique_lock lock(mutex);
  requests.push_back({req.get_header_value("Host"), req.path, req.get_header_value("User-Agent"),
                      req.get_header_value("Authorization"), req.get_header_value("Range")});
  changed.notify_all();
  if (req.path == kCataloguePath) {
    ++catalogue_count;
    if (catalogue_status == 0) {
      // The body is read after the hold, so a set_catalogue() made while the answer waits decides
      // what is sent; the status is 200 in any case. A release stays in force until the next
      // set_fault(), and until then this does not wait.
      hold(lock);
      res.status = 200;
      res.set_content(catalogue_body, "application/json");
      return;
    }
    res.status = catalogue_status;
    res.set_content(catalogue_body, "application/json");
    return;
  }
  if (req.path.ends_with(kSignatureSuffix)) {
    // The suffix is cut off to find the package: "/a.deb.sig" looks up "/a.deb". When no such
    // package is set, the request falls through and is counted and answered as a package path.
    auto sig = signatures.find(req.path.substr(0, req.path.size() - kSignatureSuffix.size()));
    if (sig != signatures.end()) {
      ++signature_count;
      if (signature_fault == SignatureFault::Missing) {
        res.status = 404;
        return;
      }
      res.status = 200;
      // Missing has no entry in the map and has been answered above; the other faults were filled
      // in by set_package().
      res.set_content(sig->second[signature_fault], "application/octet-stream");
      return;
    }
  }
  // Counted before the lookup, so requests for unknown paths that end in 404 are included.
  ++package_count;
  auto it = packages.find(req.path);
  if (it == packages.end()) {
    res.status = 404;
    return;
  }
  // Copied under the lock, since set_package() may replace the stored bytes during the download.
  // The unlock must come before serve_package(), which takes the same non-recursive mutex and
  // would otherwise deadlock.
  std::string bytes = it->second;
  lock.unlock();
  serve_package(req, res, std::move(bytes));
}

void UpdateFake::State::serve_package(const httplib::Request& req, httplib::Response& res,
                                      std::string bytes) {
  PackageFault f;
  std::uint64_t fbytes;
  int fstatus;
  {
    // One snapshot serves the whole answer: a set_fault() made during a download changes later
    // answers, not the one being sent.
    std::lock_guard lock(mutex);
    f = fault;
    fbytes = fault_bytes;
    fstatus = fault_status;
  }
  const std::uint64_t size = bytes.size();
  const std::string range = req.get_header_value("Range");
  std::optional<std::uint64_t> start = open_range_start(range);
  if (f == PackageFault::Status) {
    res.status = fstatus;
    if (fstatus == 302) res.set_header("Location", "https://downloads.kiv.example/elsewhere.deb");
    return;
  }
  // Dropping the start makes the request look like one without a range, which leads to the 200
  // branch and the whole file.
  if (f == PackageFault::IgnoreRange) start.reset();
  std::uint64_t from = 0;
  if (start && *start < size) {
    from = *start;
    res.status = 206;
    const std::uint64_t total = f == PackageFault::WrongRange ? size + 1 : size;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(total));
  } else if (start) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  } else if (f == PackageFault::UnaskedPartial) {
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  std::string body = bytes.substr(from);
  if (f == PackageFault::ExtraByte) body += 'x';
  if (f == PackageFault::ShortBody && !body.empty()) body.pop_back();
  // Taken after the two body faults, so the announced length agrees with what is sent. The
  // transfer itself looks complete, and the client has to notice the difference by size, hash or
  // signature.
  const std::uint64_t length = body.size();
  // The callback runs after this method has returned, so it needs its own hold on the body; the
  // shared pointer also keeps copies of the callback from copying the bytes.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(
      length, "application/vnd.debian.binary-package",
      [this, shared, f, fbytes](size_t offset, size_t, httplib::DataSink& sink) {
        const bool cutting = f == PackageFault::CutAfter || f == PackageFault::StallAfter;
        // `offset` counts from the start of this answer, not of the file. With a range from 500
        // and 100 fault bytes, the client gets file bytes 500 to 599 before the cut.
        if (cutting && offset >= fbytes) {
          if (f == PackageFault::StallAfter) {
            // The lock is kept from setting `stalled` until hold() waits, so a test that returns
            // from wait_for_stall() and calls release() at once cannot be missed.
            std::unique_lock lock(mutex);
            stalled = true;
            changed.notify_all();
            hold(lock);
          }
          return false;  // drops the connection mid-body
        }
        std::size_t n = std::min<std::size_t>(16 * 1024, shared->size() - offset);
        // Trims the piece so that the cut falls on the exact byte. For 20000 fault bytes the
        // pieces are 16384 and 3616, and the next call, at offset 20000, cuts.
        if (cutting) n = std::min<std::size_t>(n, fbytes - offset);
        sink.write(shared->data() + offset, n);
        return true;
      });
}

std::string test_package_signature(std::string_view bytes) { return sign(test_key().get(), bytes); }

std::string test_package_public_key() {
  if (!test_key()) return {};
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the DER buffer itself, hence the
  // OPENSSL_free() after encoding.
  const int length = i2d_PUBKEY(test_key().get(), &der);
  if (length <= 0) return {};
  std::string out = base64::encode(std::string_view(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  return out;
}

std::string one_package_catalogue(const std::string& version, const std::string& file_url,
                                  std::uint64_t size, const std::string& sha256) {
  json::Value pkg = {{"appKey", "kiv-mail"},
                     {"platform", "linux-amd64"},
                     {"channel", "stable"},
                     {"environment", "production"},
                     {"bundleId", "com.zembrik.mail"},
                     {"productVersion", version},
                     {"fileUrl", file_url},
                     {"fileSize", size},
                     {"sha256Hash", sha256},
                     {"releaseNotes", json::Value::array({"Faster search", "<b>plain text</b>"})}};
  return json::Value{{"data", {{"packages", json::Value::array({pkg})}}}}.dump();
}

std::string UpdateFake::subject_alt_names(const std::vector<std::string>& hosts) {
  std::string out;
  // {"a.example", "b.example"} becomes "DNS:a.example,DNS:b.example"; an empty list gives an empty
  // string.
  for (const auto& h : hosts) out += (out.empty() ? "DNS:" : ",DNS:") + h;
  return out;
}

std::expected<std::unique_ptr<UpdateFake>, std::string> UpdateFake::start(const TestCa& ca) {
  auto state = std::make_unique<State>();
  state->server = make_tls_fake_server(ca);
  if (!state->server->is_valid())
    return std::unexpected(std::string("update fake: TLS setup failed"));
  // The handler and the thread keep this raw pointer. It stays valid when the unique_ptr moves
  // into the UpdateFake, because the State itself does not move.
  State* s = state.get();
  state->server->Get(
      ".*", [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); });
  // One request per connection, so an idle kept-alive connection does not occupy a server thread.
  state->server->set_keep_alive_max_count(1);
  const int bound = state->server->bind_to_any_port("127.0.0.1");
  if (bound <= 0) return std::unexpected(std::string("update fake: no free port"));
  state->port = static_cast<uint16_t>(bound);
  state->thread = std::thread([s] { s->server->listen_after_bind(); });
  // Waits about five seconds at most for the accept loop to run, and returns the fake even if that
  // time runs out.
  for (int i = 0; i < 5000 && !state->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<UpdateFake>(new UpdateFake(std::move(state)));
}

UpdateFake::UpdateFake(std::unique_ptr<State> state) : state_(std::move(state)) {}

UpdateFake::~UpdateFake() {
  {
    std::lock_guard lock(state_->mutex);
    // Must come before stop() and join(): a thread sitting in hold() would otherwise keep the
    // shutdown waiting up to kHoldLimit. The join in turn must finish before `state_` is
    // destroyed, as the handlers use it.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

uint16_t UpdateFake::port() const { return state_->port; }

std::string UpdateFake::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(state_->port);
}

void UpdateFake::set_catalogue(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->catalogue_status = status;
  state_->catalogue_body = std::move(body);
}

void UpdateFake::set_package(const std::string& path, std::string bytes) {
  // Made here, not per request, so that serving the package's signature
  // costs no time of the download that asks for it.
  const std::string good = test_package_signature(bytes);
  std::map<SignatureFault, std::string> answers = {
      {SignatureFault::None, good},
      {SignatureFault::OtherBytes, test_package_signature("other bytes")},
      {SignatureFault::UnknownKey, sign(unknown_key().get(), bytes)},
      {SignatureFault::Short, good.substr(0, 63)},
  };
  std::lock_guard lock(state_->mutex);
  state_->packages[path] = std::move(bytes);
  state_->signatures[path] = std::move(answers);
}

void UpdateFake::set_signature_fault(SignatureFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->signature_fault = fault;
}

void UpdateFake::set_fault(PackageFault fault, std::uint64_t bytes, int status) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
  state_->fault_bytes = bytes;
  state_->fault_status = status;
  // Clearing both flags makes the next stall wait again and keeps wait_for_stall() from reporting
  // an earlier one.
  state_->released = false;
  state_->stalled = false;
}

void UpdateFake::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  ++state_->releases;
  state_->changed.notify_all();
}

bool UpdateFake::wait_for_stall(int limit_ms) {
  std::unique_lock lock(state_->mutex);
  // Returns at once if the stall has already begun, and false if the limit passes first.
  return state_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                  [this] { return state_->stalled; });
}

std::vector<UpdateFakeRequest> UpdateFake::requests() const {
  // Hands out a copy, because server threads may append to the list as soon as the lock is gone.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int UpdateFake::catalogue_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->catalogue_count;
}

int UpdateFake::package_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->package_count;
}

int UpdateFake::signature_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->signature_count;
}

}  // namespace kiv::testing
