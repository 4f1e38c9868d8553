// kiv-core-mail: the console core, spoken to over framed JSON on standard
// input and output. Exit status 0 on a clean end, 1 with one "Error: " line.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv-core-app-server/product_context.h"
#include "kiv-core-app-server/rpc_loop.h"
#include "kiv-core-runtime/session_runtime.h"

namespace {

[[noreturn]] void finish(int status) {
  // Worker threads are not joined: they end with the process. Standard
  // output is written unbuffered, so closing it is all that remains.
  ::close(STDOUT_FILENO);
  std::_Exit(status);
}

[[noreturn]] void fail(std::string_view kind, std::string_view message) {
  std::string line = "Error: " + std::string(kind) + ": " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output ends the loop with an output error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || std::string_view(argv[1]) != "--stdio")
    fail("invalid input", "product core requires only --stdio");

  auto context = kiv::core::build_mail_core_binding();
  if (!context) fail("pack error", kiv::core::pack_error_text(context.error()));

  kiv::runtime::install_product_runtime(**context);
  auto ended = kiv::core::rpc_event_loop(*context, STDIN_FILENO, STDOUT_FILENO);
  if (!ended) fail(ended.error().kind, ended.error().message);
  auto closed = kiv::core::product_context_is_closed(**context);
  if (!closed) fail("unavailable", closed.error());
  if (*closed) fail("permission denied", "product core binding rejected");
  finish(0);
}
