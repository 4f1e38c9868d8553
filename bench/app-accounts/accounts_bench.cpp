// The AI back end's account readers and the secret port at size:
//   - list_ai_mailboxes and resolve_ai_message_mailbox over 50 accounts (10
//     Gmail app-password accounts with a consent) and 200 mail-center
//     mailboxes, against the bare reader open + account listing they start
//     with;
//   - SecretStore get and set through the blocking pool with 500 entries in
//     the vault, against the same vault calls made directly.
//   app-accounts-bench [iterations=300] [dir]
// Files go to a temporary directory (or `dir`) and are removed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "app/accounts/gmail_consent.h"
#include "app/center/ai_account_source.h"
#include "app/secrets.h"
#include "kiv-core-keyring/file_vault.h"
#include "kiv-core-keyring/secret_store.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "platform/async_runtime.h"
#include "tests/support/empty_keyring.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ids are formatted as acc-000 to acc-049, and the lookups in main rebuild them with the same
// three-digit pattern, so a change to either format has to be made in both places.
constexpr int kAccounts = 50;
constexpr int kAppPasswordAccounts = 10;
constexpr int kCenterMailboxes = 200;
constexpr int kVaultEntries = 500;
constexpr std::string_view kService = "com.zembrik.mail";

// Ends the process through std::exit, which does not unwind main, so the removal of the temporary
// directory at its end is not reached after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "accounts-bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double p50_us;
  double p95_us;
};

// Takes the samples by value so that sorting leaves the caller's order alone. The quantile is read
// at index q * size, without interpolation: 300 samples give index 150 for p50 and 285 for p95.
// The clamp keeps a q near 1 inside the vector. At least one sample is required, as an element is
// read in any case.
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.95)};
}

// Runs the body once per iteration and times each call on its own, so percentiles can be taken
// rather than a mean. The body gets the iteration index to vary its input, and whatever it does,
// string formatting included, counts towards the sample. Reserving first keeps the vector from
// reallocating between samples.
template <class F>
Figures time_each(int iterations, F body) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    body(i);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return figures(std::move(samples));
}

// The factors are this figure divided by the baseline's, p50 by p50 and p95 by p95: 30 us against
// a baseline of 20 us prints x1.50, so above 1 means slower.
void report(const char* what, Figures f, Figures baseline) {
  std::printf("%-34s p50 %9.1f us  p95 %9.1f us   (x%.2f / x%.2f of the baseline)\n", what,
              f.p50_us, f.p95_us, f.p50_us / baseline.p50_us, f.p95_us / baseline.p95_us);
}

void report_baseline(const char* what, Figures f) {
  std::printf("%-34s p50 %9.1f us  p95 %9.1f us   (baseline)\n", what, f.p50_us, f.p95_us);
}

// The same configuration is stored as the model setting and, after normalisation, as the consent
// of each app-password account, so both come from one source.
kiv::mail::AiConfig model() {
  kiv::mail::AiConfig c;
  c.assistant = {"anthropic", "large", "https://api.example.test", "claude"};
  c.summarizer = {"anthropic", "small", "https://api.example.test", "claude"};
  c.cloudDataReviews = {"r1", "r2"};
  return c;
}

// Fills an opened store with one folder and one message per account, plus the mail-center list.
// Any refused write ends the run, so the timings never start on a half-filled store.
void seed_store(const kiv::store::MailStore& store) {
  std::string model_text = kiv::mail::serialize_ai_config(model());
  auto put = [&](std::string_view key, std::string_view value) {
    if (!kiv::store::store_put_setting(store, key, value)) die("setting");
  };
  put(kiv::store::kModelConfigKey, model_text);
  for (int i = 0; i < kAccounts; ++i) {
    kiv::mail::AccountConfig a;
    a.id = fmt::format("acc-{:03}", i);
    a.displayName = a.id;
    a.imapPort = 993;
    a.smtpPort = 465;
    // Indexes 0 to 9 become Gmail accounts with a consent stored under the prefix plus the account
    // id; the other 40 keep the default authMethod and get no consent.
    if (i < kAppPasswordAccounts) {
      a.email = a.id + "@gmail.com";
      a.imapHost = "imap.gmail.com";
      a.smtpHost = "smtp.gmail.com";
      a.authMethod = kiv::mail::AuthMethod::gmailAppPassword;
      put(std::string(kiv::store::kGmailAiConsentPrefix) + a.id,
          kiv::mail::serialize_ai_config(kiv::app::normalize_ai_config_for_consent(model())));
    } else {
      a.email = a.id + "@example.test";
      a.imapHost = "imap.example.test";
      a.smtpHost = "smtp.example.test";
    }
    if (!kiv::store::store_upsert_account(store, a)) die("account");
    auto folder = kiv::store::prepare(
        store,
        "INSERT INTO folders (id, account_id, name, path) VALUES (?1, ?2, 'INBOX', 'INBOX')");
    if (!folder) die("folder");
    // Row ids derive from the account id: acc-007 owns folder f-acc-007 and message m-acc-007. The
    // local resolve benchmark relies on that to name messages without querying for them.
    folder->bind_text(1, "f-" + a.id).bind_text(2, a.id);
    if (!folder->run()) die("folder");
    auto message = kiv::store::prepare(
        store,
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "preview) VALUES (?1, ?2, ?3, 1, 's', 'n', 'a@example.test', 'p')");
    if (!message) die("message");
    message->bind_text(1, "m-" + a.id).bind_text(2, a.id).bind_text(3, "f-" + a.id);
    if (!message->run()) die("message");
  }
  kiv::json::Value center = kiv::json::Value::array();
  for (int i = 0; i < kCenterMailboxes; ++i) {
    // The nested pairs become a JSON object because each inner list is a string followed by a
    // value. The test i % 20 == 0 disables box-0, box-20 and so on up to box-180, which is 10 of
    // the 200.
    center.push_back({{"id", fmt::format("box-{}", i)},
                      {"connectionId", "conn"},
                      {"origin", "https://mail.example.test"},
                      {"subject", "sub"},
                      {"email", fmt::format("box-{}@example.test", i)},
                      {"displayName", "Box"},
                      {"disabled", i % 20 == 0},
                      {"blocked", false}});
  }
  // All the mailboxes go into a single setting as one JSON array, not into rows of their own.
  put(kiv::store::kCenterAccountsKey, center.dump());
}

// A coroutine run on the runtime while through_port waits. It takes raw pointers, so the store,
// the samples and the promise must outlive it; the caller ensures this by blocking until the
// promise is set.
kiv::platform::Task<void> port_loop(const kiv::keyring::SecretStore* secrets, int iterations,
                                    bool set, std::vector<double>* samples,
                                    std::promise<void>* done) {
  for (int i = 0; i < iterations; ++i) {
    // Wraps around the filled entries, so iteration 500 is back at acc-0. The name is formatted
    // before the clock starts, while the direct vault loops format it inside the timed body.
    std::string account = fmt::format("acc-{}", i % kVaultEntries);
    auto start = Clock::now();
    if (set) {
      auto op = secrets->set(account, fmt::format("secret-{}", i));
      auto result = co_await std::move(op);
      if (!result) die("port set");
    } else {
      auto op = secrets->get(account);
      auto result = co_await std::move(op);
      if (!result) die("port get");
    }
    samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Must stay the last step: once the promise is set, the waiting thread moves the samples away
  // and its locals go out of scope.
  done->set_value();
}

Figures through_port(kiv::platform::AsyncRuntime& runtime, const kiv::keyring::SecretStore& secrets,
                     int iterations, bool set) {
  std::vector<double> samples;
  std::promise<void> done;
  runtime.spawn(port_loop(&secrets, iterations, set, &samples, &done));
  // Blocks the calling thread until the coroutine has finished, which is also what makes it valid
  // to read the samples here without a lock.
  done.get_future().wait();
  return figures(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  fs::path root;
  if (argc > 2) {
    root = argv[2];
  } else {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "kiv-accounts-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) die("temporary directory");
    root = pattern;
  }
  std::printf(
      "accounts: %d (%d app-password with consent), mail-center mailboxes: %d, "
      "vault entries: %d, iterations: %d\n",
      kAccounts, kAppPasswordAccounts, kCenterMailboxes, kVaultEntries, iterations);

  // The AI back end's readers.
  {
    // The inner scope closes the seeding connection before anything is timed; the measurements
    // below work from the file path.
    auto store = kiv::store::open_and_migrate_store(root.string());
    if (!store) die(kiv::mail::format_mail_error(store.error()));
    seed_store(*store);
  }
  const std::string path = (root / std::string(kiv::store::kStoreFileName)).string();
  // The callback answers true whatever it is asked, so next to none of the measured time is its
  // own.
  kiv::app::AiAccountSource source(
      path,
      [](const kiv::store::MailStore&, std::string_view,
         std::string_view) -> std::expected<bool, std::string> { return true; });
  // The connection is opened and closed again within each iteration, so this baseline covers open,
  // listing and close.
  Figures open_and_list = time_each(iterations, [&](int) {
    auto reader = kiv::store::open_store_connection(path);
    if (!reader || !kiv::store::store_list_accounts(*reader)) die("baseline");
  });
  report_baseline("reader open + store_list_accounts", open_and_list);
  std::size_t listed = 0;
  Figures list = time_each(iterations, [&](int) {
    auto ids = source.list_ai_mailboxes();
    if (!ids) die(ids.error());
    listed = ids->size();
  });
  report("list_ai_mailboxes", list, open_and_list);
  Figures resolve_local = time_each(iterations, [&](int i) {
    auto id = source.resolve_ai_message_mailbox(fmt::format("m-acc-{:03}", i % kAccounts));
    if (!id) die(id.error());
  });
  report("resolve_ai_message_mailbox (local)", resolve_local, open_and_list);
  // 1 + i % 199 walks box-1 to box-199 and leaves out box-0. Disabled boxes such as box-20 are
  // still asked for, and kMailboxUnavailable is accepted as an answer; any other error ends the
  // run.
  Figures resolve_center = time_each(iterations, [&](int i) {
    auto id = source.resolve_ai_message_mailbox(
        fmt::format("center:box-{}:msg", 1 + i % (kCenterMailboxes - 1)));
    if (!id && id.error() != kiv::app::kMailboxUnavailable) die(id.error());
  });
  report("resolve_ai_message_mailbox (center)", resolve_center, open_and_list);
  std::printf("(%zu mailboxes listed)\n", listed);

  // The secret port over a vault of 500 entries.
  const fs::path vault_root = root / "vault";
  // Works on the same directory that the SecretStore's factory opens below, so the entries filled
  // here are the ones the port reads later.
  kiv::keyring::CredentialVault direct(vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
  for (int i = 0; i < kVaultEntries; ++i) {
    if (!direct.set(kService, fmt::format("acc-{}", i), fmt::format("secret-{}", i))) {
      die("vault fill");
    }
  }
  Figures direct_get = time_each(iterations, [&](int i) {
    if (!direct.get(kService, fmt::format("acc-{}", i % kVaultEntries))) die("vault get");
  });
  // Overwrites the entries with "x" before the port is measured. With 300 iterations acc-0 to
  // acc-299 hold "x" by then, which does no harm because port_loop checks only that a get
  // succeeds, not its value.
  Figures direct_set = time_each(iterations, [&](int i) {
    if (!direct.set(kService, fmt::format("acc-{}", i % kVaultEntries), "x")) die("vault set");
  });
  kiv::platform::AsyncRuntime runtime;
  kiv::app::RuntimeBlockingExecutor blocking(runtime);
  // The store receives a factory rather than a vault. The lambda captures the path by value, so it
  // does not depend on main's variable when it is called.
  kiv::keyring::SecretStore secrets(
      std::string(kService), blocking,
      [vault_root]() -> std::expected<std::unique_ptr<kiv::keyring::CredentialStore>,
                                      kiv::keyring::CredentialError> {
        return std::make_unique<kiv::keyring::CredentialVault>(
            vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
      });
  report_baseline("vault get (direct)", direct_get);
  report("SecretStore get", through_port(runtime, secrets, iterations, false), direct_get);
  report_baseline("vault set (direct)", direct_set);
  report("SecretStore set", through_port(runtime, secrets, iterations, true), direct_set);
  // Comes after the last through_port call has returned and before the directory is deleted, so
  // the runtime is stopped before its files go.
  runtime.shutdown();

  // Only the directory made by mkdtemp is deleted; one named on the command line stays, with the
  // store and vault in it.
  if (argc <= 2) fs::remove_all(root);
  return 0;
}
