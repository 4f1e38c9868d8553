/*
 * Applies the process-wide settings before run_entry gets the arguments; its result becomes the
 * exit code.
 */
#include <span>

#include "app/entry.h"
#include "app/process_setup.h"

int main(int argc, char** argv) {
  kiv::app::prepare_process();
  return kiv::app::run_entry(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
