/*
 * Runs a private Dovecot for one test and fills its mailboxes. start checks the options, makes the
 * temporary directory and certificates, and calls launch, which picks ports, has write_config
 * write the configuration and waits until the listeners answer. Everything the server needs lives
 * below dir_, and the doveadm calls use the same configuration file. Mail is seeded in two ways:
 * over IMAP with imap_login, which yields UIDs, or with doveadm save, which does not. Both need a
 * launched server, since they depend on the ports or the file written by launch.
 */
#include "tests/support/servers/dovecot_server.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tests/support/servers/wire_client.h"

namespace kiv::testing {

// The literals are joined into one string, so each line but the last must end in a space;
// otherwise two capabilities would fuse into one word.
const char* const kDovecotCapabilities =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE";

namespace {

// Absolute paths, because the spawn code does not search PATH.
constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";

// Compares whole words: dropping "SORT" removes that word but leaves "SORT=DISPLAY" and "ESORT". A
// name that is not in the list has no effect.
std::string capability_list(const std::vector<std::string>& drop) {
  std::istringstream all(kDovecotCapabilities);
  std::string out, word;
  while (all >> word) {
    if (std::find(drop.begin(), drop.end(), word) != drop.end()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Doubled braces are fmt's escape for a single one. With auto = subscribe, Dovecot presents each
// of these mailboxes as existing and subscribed without a CREATE from the test.
std::string special_use_config() {
  std::string out;
  for (auto [name, flag] :
       {std::pair{"Drafts", "\\Drafts"}, std::pair{"Sent", "\\Sent"}, std::pair{"Trash", "\\Trash"},
        std::pair{"Junk", "\\Junk"}, std::pair{"Archive", "\\Archive"}}) {
    out += fmt::format("  mailbox {} {{\n    special_use = {}\n    auto = subscribe\n  }}\n", name,
                       flag);
  }
  return out;
}

// A colon separates the fields of a passwd-file and a line break ends the entry, so either would
// change what Dovecot reads.
bool usable_in_passwd_file(const std::string& text) {
  return !text.empty() && text.find_first_of(":\r\n") == std::string::npos;
}

// A logged-in IMAP connection over the plain listener (loopback counts as
// secure for Dovecot, so no TLS is needed for seeding).
std::expected<WireClient, std::string> imap_login(const DovecotServer& server,
                                                  const MailUser& user) {
  auto client = WireClient::connect(server.host(), server.plain_port());
  if (!client) return std::unexpected(client.error());
  // The greeting has to be taken off the connection before LOGIN, or it would be read as part of
  // the reply.
  auto greeting = client->read_line();
  if (!greeting) return std::unexpected("IMAP greeting: " + greeting.error());
  auto login = client->imap(
      "s0", fmt::format("LOGIN {} {}", imap_quote(user.name), imap_quote(user.password)));
  if (!login) return std::unexpected("IMAP LOGIN: " + login.error());
  // The last line carries the tag and the verdict; a completed exchange may still have ended in NO
  // or BAD.
  if (!login->back().starts_with("s0 OK")) {
    return std::unexpected("IMAP LOGIN refused: " + login->back());
  }
  return std::move(*client);
}

std::expected<void, std::string> create_on(WireClient& client, const std::string& mailbox) {
  auto created = client.imap("s1", "CREATE " + imap_quote(mailbox));
  if (!created) return std::unexpected("IMAP CREATE: " + created.error());
  const std::string& last = created->back();
  // A mailbox that is already there counts as success, so callers can ask for it without checking
  // first.
  if (last.starts_with("s1 OK") || last.find("[ALREADYEXISTS]") != std::string::npos) return {};
  return std::unexpected("IMAP CREATE refused: " + last);
}

}  // namespace

// Puts a backslash before quotes and backslashes, the two characters special inside an IMAP quoted
// string: a"b becomes "a\"b".
std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<DovecotServer, std::string> DovecotServer::start(DovecotOptions options) {
  // Root is needed to give files to the dovecot user and to let Dovecot switch to its unprivileged
  // users.
  if (::geteuid() != 0) return std::unexpected(std::string("DovecotServer needs root"));
  for (const auto& user : options.users) {
    if (!usable_in_passwd_file(user.name) || !usable_in_passwd_file(user.password)) {
      return std::unexpected("user name or password unusable in a passwd-file: " + user.name);
    }
  }
  auto dir = TempDir::create("kiv-dovecot");
  if (!dir) return std::unexpected(dir.error());
  DovecotServer server(std::move(*dir), std::move(options));
  // Reads the option from server.options_ because `options` was moved from just above. The
  // certificate paths must be in ca_ before launch, as write_config puts them into the
  // configuration.
  auto ca = shared_or_new_ca(server.options_.ca, server.dir());
  if (!ca) return std::unexpected(ca.error());
  server.ca_ = *ca;
  // Each call of launch picks ports and writes the configuration afresh, so a new attempt is not
  // tied to the ports of a failed one.
  auto launched = launch_with_retries("Dovecot", [&server] { return server.launch(); });
  if (!launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> DovecotServer::launch() {
  auto plain = free_port(host_);
  auto tls = free_port(host_);
  auto plain_only = free_port(plain_only_host_);
  if (!plain || !tls || !plain_only) {
    return std::unexpected(std::string("no free loopback port"));
  }
  // Stored before write_config, which takes the port numbers from these members.
  plain_port_ = *plain;
  tls_port_ = *tls;
  plain_only_port_ = *plain_only;
  if (auto wrote = write_config(); !wrote) return wrote;

  // Dovecot appends to its log, so lines of an earlier attempt would otherwise show up in this
  // one's.
  std::filesystem::remove(dir_ / "dovecot.log");
  SpawnOptions spawn;
  // -F keeps Dovecot in the foreground. If it detached, the process we hold would exit at once and
  // the real server would escape our group.
  spawn.argv = {kDovecot, "-c", config_file().string(), "-F"};
  spawn.env = server_environment(dir());
  spawn.log_file = dir_ / "dovecot.out";
  spawn.lifetime = options_.lifetime;
  // Ready once imap-login greets with its capabilities: before the auth
  // process is up it sends a "Waiting for authentication" line instead.
  auto ready = [this] {
    // Patient enough for a greeting from a loaded machine; start_server bounds the whole wait.
    auto client = WireClient::connect(host_, plain_port_, std::chrono::milliseconds(3000));
    if (!client) return false;
    auto greeting = client->read_line();
    return greeting && greeting->starts_with("* OK [CAPABILITY") &&
           port_accepts(host_, tls_port_) && port_accepts(plain_only_host_, plain_only_port_);
  };
  auto child = start_server(spawn, ready, {dir_ / "dovecot.log", dir_ / "dovecot.out"});
  if (!child) return std::unexpected(child.error());
  // Set only after the server was found ready, so a failed launch does not store its child here.
  process_.emplace(std::move(*child));
  return {};
}

std::expected<void, std::string> DovecotServer::write_config() const {
  // getpwnam's result is overwritten by the next call: copy it at once.
  passwd* entry = ::getpwnam("dovecot");
  if (entry == nullptr || ::getpwnam("dovenull") == nullptr) {
    return std::unexpected(std::string("the dovecot and dovenull users are missing"));
  }
  // Looked up again because the dovenull query may have overwritten the first result.
  entry = ::getpwnam("dovecot");
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // Dovecot's unprivileged processes must reach the mail below the temp dir.
  ::chmod(dir().c_str(), 0711);
  auto mail = dir_ / "mail";
  // Existing directories are no error here, which lets a repeated launch go through the same
  // steps.
  std::filesystem::create_directories(mail);
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::create_directories(dir_ / "state");
  if (::chown(mail.c_str(), uid, gid) != 0) {
    return std::unexpected(std::string("cannot give the mail directory to dovecot"));
  }

  std::string users;
  for (const auto& user : options_.users) {
    // User "ann" with password "pw" gives "ann:{PLAIN}pw::::::". The empty fields would hold uid,
    // gid, home and the like, which the static userdb supplies instead.
    users += fmt::format("{}:{{PLAIN}}{}::::::\n", user.name, user.password);
  }
  // Read by the auth process, which runs as the dovecot user.
  auto users_file = dir_ / "users";
  if (auto wrote = write_file(users_file, users); !wrote) return wrote;
  // Root owns the file and the dovecot group may read it; other users get no access to the plain
  // passwords.
  if (::chown(users_file.c_str(), 0, gid) != 0 || ::chmod(users_file.c_str(), 0640) != 0) {
    return std::unexpected(std::string("cannot give the users file to dovecot"));
  }

  std::string mechanisms = "plain login";
  std::string password_mechanisms;
  std::string oauth2_passdb;
  // With an introspection URL there are two passdbs, split by mechanism: the users file answers
  // passwords and lookups, the oauth2 one answers xoauth2. Without it, password_mechanisms and
  // oauth2_passdb stay empty and vanish from the configuration.
  if (!options_.oauth2_introspection_url.empty()) {
    mechanisms += " xoauth2";
    // "none" keeps the user lookups of doveadm and the static userdb here.
    password_mechanisms = "  mechanisms = plain login none\n";
    auto oauth2_file = dir_ / "oauth2.conf.ext";
    // Read by the auth process, which runs as the dovecot user.
    auto wrote = write_file(oauth2_file, fmt::format(R"(introspection_mode = post
introspection_url = {}
username_attribute = email
active_attribute = active
active_value = true
force_introspection = yes
)",
                                                     options_.oauth2_introspection_url));
    if (!wrote) return wrote;
    ::chmod(oauth2_file.c_str(), 0644);
    oauth2_passdb =
        fmt::format("passdb {{\n  driver = oauth2\n  mechanisms = xoauth2\n  args = {}\n}}\n",
                    oauth2_file.string());
  }
  std::string capability;
  // Written only when something is to be dropped; otherwise Dovecot announces its own list.
  if (!options_.drop_capabilities.empty()) {
    capability = "imap_capability = " + capability_list(options_.drop_capabilities) + "\n";
  }
  // Doubled braces stand for literal ones, so "{special_use}}}" is a placeholder followed by a
  // closing brace. All mail belongs to the dovecot user, hence the uid range of exactly that one
  // uid, and %u in the home path gives each user a separate Maildir. A leading "<" makes Dovecot
  // read the setting from the named file. The extra text comes last, so a setting repeated there
  // overrides the one above.
  std::string config = fmt::format(
      R"(# Generated for one test run.
protocols = imap
listen = {host}
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
instance_name = kiv-test-{port}
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = {uid}
last_valid_uid = {uid}
mail_location = maildir:~/Maildir
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
auth_verbose = yes
# Wrong-password tests need no wait.
auth_failure_delay = 0
shutdown_clients = yes
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
{capability}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {dir}/users
{password_mechanisms}}}
{oauth2_passdb}userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={dir}/mail/%u
}}
namespace inbox {{
  inbox = yes
  separator = /
{special_use}}}
service imap-login {{
  inet_listener imap {{
    address = {host}
    port = {port}
  }}
  inet_listener imaps {{
    address = {host}
    port = {tls_port}
    ssl = yes
  }}
  inet_listener imap_plain_only {{
    address = {plain_only_host}
    port = {plain_only_port}
  }}
}}
# No growing login delay after a wrong password (a refused socket turns the
# auth penalty off), so refusal tests do not slow the next login down.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
# ssl is global; connections to this address get none, so no STARTTLS.
local {plain_only_host} {{
  ssl = no
}}
{extra}
)",
      fmt::arg("host", host_), fmt::arg("dir", dir().string()), fmt::arg("port", plain_port_),
      fmt::arg("uid", uid), fmt::arg("cert", ca_.server_cert.string()),
      fmt::arg("key", ca_.server_key.string()), fmt::arg("capability", capability),
      fmt::arg("special_use", options_.special_use_mailboxes ? special_use_config() : ""),
      fmt::arg("tls_port", tls_port_), fmt::arg("plain_only_host", plain_only_host_),
      fmt::arg("plain_only_port", plain_only_port_), fmt::arg("extra", options_.extra_config),
      fmt::arg("mechanisms", mechanisms), fmt::arg("password_mechanisms", password_mechanisms),
      fmt::arg("oauth2_passdb", oauth2_passdb));
  return write_file(config_file(), config);
}

std::string DovecotServer::log() const {
  // The second file is the process's own stdout and stderr, which catches what Dovecot prints
  // outside its log, such as a complaint about the configuration at startup.
  return log_tail(dir_ / "dovecot.log", 20000) + log_tail(dir_ / "dovecot.out", 4000);
}

// The result points into options_.users and is nullptr for an unknown name, which callers turn
// into an error.
const MailUser* DovecotServer::find_user(const std::string& name) const {
  for (const auto& user : options_.users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

std::expected<void, std::string> DovecotServer::create_mailbox(const std::string& user,
                                                               const std::string& mailbox) const {
  const MailUser* account = find_user(user);
  if (account == nullptr) return std::unexpected("unknown user " + user);
  auto client = imap_login(*this, *account);
  if (!client) return std::unexpected(client.error());
  return create_on(*client, mailbox);
}

// Sends all messages over one connection and returns their UIDs in the same order. The first
// failure ends the call with an error, and messages stored before it stay in the mailbox.
std::expected<std::vector<uint32_t>, std::string> DovecotServer::append(
    const std::string& user, const std::string& mailbox,
    const std::vector<SeedMessage>& messages) const {
  const MailUser* account = find_user(user);
  if (account == nullptr) return std::unexpected("unknown user " + user);
  auto client = imap_login(*this, *account);
  if (!client) return std::unexpected(client.error());
  // INBOX always exists in IMAP, so only other mailboxes are created on demand.
  if (mailbox != "INBOX") {
    if (auto created = create_on(*client, mailbox); !created) {
      return std::unexpected(created.error());
    }
  }
  std::vector<uint32_t> uids;
  for (const auto& message : messages) {
    std::string flags;
    // Flags go in unquoted with single spaces between them; a message without flags gives "()".
    for (const auto& flag : message.flags) flags += (flags.empty() ? "" : " ") + flag;
    std::string command = fmt::format("a APPEND {} ({})", imap_quote(mailbox), flags);
    if (!message.internal_date.empty()) command += " " + imap_quote(message.internal_date);
    // Announces the message as a literal of that many bytes: 120 bytes end the line with {120}.
    // The server must answer "+" before the bytes may follow, and a refusal arrives in place of
    // that answer.
    command += fmt::format(" {{{}}}\r\n", message.bytes.size());
    if (auto sent = client->send(command); !sent) return std::unexpected(sent.error());
    auto go_ahead = client->read_line();
    if (!go_ahead) return std::unexpected("IMAP APPEND: " + go_ahead.error());
    if (!go_ahead->starts_with("+")) return std::unexpected("IMAP APPEND refused: " + *go_ahead);
    // The added line break ends the APPEND command and is not part of the announced size.
    if (auto sent = client->send(message.bytes + "\r\n"); !sent) {
      return std::unexpected(sent.error());
    }
    // Untagged lines such as "* 3 EXISTS" may come first, so reading goes on to the line with our
    // tag.
    auto done = client->read_until([](std::string_view line) { return line.starts_with("a "); });
    if (!done) return std::unexpected("IMAP APPEND: " + done.error());
    const std::string& last = done->back();
    // "a OK [APPENDUID <uidvalidity> <uid>] Append completed."
    unsigned long validity = 0, uid = 0;
    // Both numbers must be found, so a NO reply and an OK without APPENDUID are errors alike. "a
    // OK [APPENDUID 1700 5] ..." yields UID 5.
    if (std::sscanf(last.c_str(), "a OK [APPENDUID %lu %lu]", &validity, &uid) != 2) {
      return std::unexpected("IMAP APPEND failed: " + last);
    }
    uids.push_back(static_cast<uint32_t>(uid));
  }
  // The reply is ignored, because every message has been confirmed by now.
  client->imap("z", "LOGOUT");
  return uids;
}

std::expected<uint32_t, std::string> DovecotServer::append(const std::string& user,
                                                           const std::string& mailbox,
                                                           const SeedMessage& message) const {
  auto uids = append(user, mailbox, std::vector<SeedMessage>{message});
  if (!uids) return std::unexpected(uids.error());
  // front() is valid here: a successful call returns one UID for each message, and one was passed.
  return uids->front();
}

std::expected<void, std::string> DovecotServer::save(
    const std::string& user, const std::string& mailbox,
    const std::vector<std::string>& messages) const {
  // doveadm runs as the mail user and reads the message as its standard input.
  const auto input = dir_ / "doveadm-save.eml";
  // Runs doveadm once per message, reusing the same input file; each run has ended before the next
  // message overwrites it. An error leaves the earlier messages saved.
  for (const auto& message : messages) {
    if (auto wrote = write_file(input, message); !wrote) return wrote;
    ::chmod(input.c_str(), 0644);
    auto saved =
        run_checked({kDoveadm, "-c", config_file().string(), "save", "-u", user, "-m", mailbox},
                    server_environment(dir()), std::chrono::milliseconds(30000), input);
    if (!saved) return std::unexpected("doveadm save: " + saved.error());
  }
  std::filesystem::remove(input);
  return {};
}

std::expected<std::string, std::string> DovecotServer::doveadm(
    const std::vector<std::string>& args) const {
  // The -c option points doveadm at this server's configuration instead of the system's. The
  // caller's arguments follow it, starting with the subcommand.
  std::vector<std::string> argv = {kDoveadm, "-c", config_file().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(argv, server_environment(dir()));
}

void DovecotServer::stop() {
  // Gives Dovecot two seconds to shut down in order, unlike the default of none. Calling stop
  // again does nothing, and the mail stays on disk because dir_ is not touched.
  if (process_) process_->stop(std::chrono::milliseconds(2000));
  process_.reset();
}

}  // namespace kiv::testing
