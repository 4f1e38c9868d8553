/*
 * Makes a small certificate chain by running the openssl tool step by step: a self-signed CA, then
 * a server key with a signing request, then the server certificate signed by that CA. Each step
 * reads files the earlier ones wrote, so their order is fixed, and the first failure ends the run
 * with a prefix that names the step. OwnedTestCa ties such a set of files to the life of a
 * temporary directory.
 */
#include "tests/support/servers/test_ca.h"

#include <sys/stat.h>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

std::expected<TestCa, std::string> make_test_ca(const std::filesystem::path& dir,
                                                std::string_view subject_alt_names) {
  const std::string openssl = "/usr/bin/openssl";
  auto env = server_environment(dir);
  env.push_back("OPENSSL_CONF=/dev/null");  // no site defaults in our certificates
  // These three paths are what callers get; the CA key, the request and the extension file stay in
  // `dir` as helpers.
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto ca_key = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";

  // P-256 keys: generated in milliseconds, accepted by every peer we run.
  auto made = run_checked({openssl,
                           "req",
                           "-x509",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:prime256v1",
                           "-nodes",
                           "-keyout",
                           ca_key.string(),
                           "-out",
                           ca.ca_file.string(),
                           "-days",
                           "2",
                           "-subj",
                           "/CN=KIV Mail Test CA",
                           "-addext",
                           "basicConstraints=critical,CA:TRUE",
                           "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"},
                          env);
  if (!made) return std::unexpected("test CA: " + made.error());

  // -nodes leaves the key unencrypted, so a server can load it without a passphrase prompt.
  made = run_checked(
      {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
      env);
  if (!made) return std::unexpected("server key: " + made.error());

  // The alternative names and usages are given at signing time through this file, because `openssl
  // x509 -req` does not take extensions over from the request by default. CA:FALSE keeps the leaf
  // from acting as an issuer.
  auto wrote = write_file(ext, "subjectAltName=" + std::string(subject_alt_names) + "\n" +
                                   "basicConstraints=critical,CA:FALSE\n" +
                                   "keyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n");
  if (!wrote) return std::unexpected(wrote.error());

  // The explicit serial number spares openssl a serial file. Like the CA, the leaf is valid for
  // two days, so the files are meant for one test run and not for keeping.
  made = run_checked({openssl, "x509", "-req", "-in", csr.string(), "-CA", ca.ca_file.string(),
                      "-CAkey", ca_key.string(), "-set_serial", "2", "-days", "2", "-extfile",
                      ext.string(), "-out", ca.server_cert.string()},
                     env);
  if (!made) return std::unexpected("server certificate: " + made.error());

  ::chmod(ca.server_key.c_str(), 0600);
  ::chmod(ca_key.c_str(), 0600);
  ::chmod(ca.ca_file.c_str(), 0644);
  ::chmod(ca.server_cert.c_str(), 0644);
  return ca;
}

// If making the files fails, the local TempDir removes the directory with whatever was already
// written.
std::expected<OwnedTestCa, std::string> OwnedTestCa::create(std::string_view prefix,
                                                            std::string_view subject_alt_names) {
  auto dir = TempDir::create(prefix);
  if (!dir) return std::unexpected(dir.error());
  auto files = make_test_ca(dir->path(), subject_alt_names);
  if (!files) return std::unexpected(files.error());
  // The directory moves in together with the paths. A TestCa copied from this object holds paths
  // only, so the OwnedTestCa must outlive every server or client that opens the files.
  return OwnedTestCa(std::move(*dir), std::move(*files));
}

}  // namespace kiv::testing
