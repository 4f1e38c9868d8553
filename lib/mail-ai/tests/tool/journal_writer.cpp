// A second process on a journal file, for the tests: books one dispatch of
// the reference given, says "booked" and then waits for its input to end,
// so that the test can kill it with the fact written and nothing closed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mail-ai/send/journal/private_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database> <reference>\n", argv[0]);
    return 2;
  }
  auto journal = kiv::ai::open_journal_database(argv[1]);
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().c_str());
    return 1;
  }
  kiv::ai::FactRecord fact;
  fact.request_ref = argv[2];
  fact.kind = "model";
  fact.principal = "alice@example.test";
  fact.environment = "production";
  fact.resource = "mailbox:1";
  fact.epoch = 1;
  fact.operation = "rewrite";
  if (auto booked = (*journal)->begin_dispatch(fact); !booked) {
    std::fprintf(stderr, "%s\n", booked.error().c_str());
    return 1;
  }
  std::printf("booked\n");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
