// Process-wide settings of the C allocator, for a program's main() before
// it starts a thread.
#pragma once

namespace kiv::platform {

// The allocator keeps up to 8 MiB free at the top of each heap instead of
// handing it back at once, and serves blocks below 1 MiB from the heap and
// larger ones by mmap. A worker thread's heap otherwise gave back and
// faulted in again the same tens of KiB for every row SQLite rewrote with
// its raw message (a page fault storm of about a third of a resync that
// changes 1,000 flags), and glibc's moving threshold let large blocks (the
// sync's fetch windows, big attachments) stay in the threads' heaps once
// freed, so the window's memory kept growing.
void configure_allocator();

}  // namespace kiv::platform
