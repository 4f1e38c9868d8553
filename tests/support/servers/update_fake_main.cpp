// test-update-fake: the update fake for the UI's Node tests. Starts it with
// a certificate for the built-in update hosts, offers version 0.4.0 of a
// package of the given size (first argument, bytes), prints one line
// {"port", "ca", "connectTo": [..], "sha256", "size"} and then takes
// requests on stdin until it closes:
//   {"fault": "none"|"stall", "bytes": N}   a stall holds the body after N bytes
//   {"release": true}                       ends a stall
// Each request is answered by {"ok": true, "catalogueRequests": N}, N the
// catalogue requests received so far (a test waits on it to know a check
// it started has reached the service).

#include <iostream>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "tests/support/servers/update_fake.h"

namespace {

using kiv::json::Value;
using namespace kiv::testing;

std::string host_of(std::string origin) {
  if (auto p = origin.find("://"); p != std::string::npos) origin.erase(0, p + 3);
  return origin.substr(0, origin.find_first_of("/:"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::stoull(argv[1]) : 4'000'000;
  const std::string api = host_of(KIV_API_ORIGIN);
  const std::string downloads = KIV_PACKAGE_DOWNLOAD_HOST;
  auto ca = OwnedTestCa::create("kiv-upd-ca", UpdateFake::subject_alt_names({api, downloads}));
  if (!ca) {
    std::cerr << ca.error() << "\n";
    return 1;
  }
  auto fake = UpdateFake::start(*ca);
  if (!fake) {
    std::cerr << fake.error() << "\n";
    return 1;
  }
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13) & 0xFF);
  const std::string sha = kiv::digest::sha256_hex(bytes);
  const std::string path = "/kiv-mail_0.4.0.deb";
  (*fake)->set_catalogue(200,
                         one_package_catalogue("0.4.0", "https://" + downloads + path, size, sha));
  (*fake)->set_package(path, std::move(bytes));
  std::cout << Value{{"port", (*fake)->port()},
                     {"ca", ca->ca_file.string()},
                     {"connectTo",
                      Value::array({(*fake)->connect_to(api), (*fake)->connect_to(downloads)})},
                     {"sha256", sha},
                     {"size", size}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = kiv::json::parse_strict(line);
    if (!request || !request->is_object()) continue;
    if (request->contains("release")) (*fake)->release();
    if (auto f = request->find("fault"); f != request->end() && f->is_string()) {
      const auto kind =
          f->get<std::string>() == "stall" ? PackageFault::StallAfter : PackageFault::None;
      (*fake)->set_fault(kind, request->value("bytes", std::uint64_t{0}));
    }
    std::cout << Value{{"ok", true}, {"catalogueRequests", (*fake)->catalogue_requests()}}.dump()
              << std::endl;
  }
  (*fake)->release();
  return 0;
}
