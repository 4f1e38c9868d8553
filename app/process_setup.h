// What every program of the client sets for its whole process in main(),
// before it starts a thread: kiv-mail and kiv-invoke, its stand-in for the
// tests and benches, make the same settings so that they behave alike.
#pragma once

namespace kiv::app {

// A closed pipe to a child is an error value, not the end of the process;
// the C allocator's thresholds (platform/allocator.h); SQLite's library
// settings (store/mail_store.h).
void prepare_process();

}  // namespace kiv::app
