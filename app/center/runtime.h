// The mail-center runtime kept as managed state for the mail-center
// commands. Created new and empty at start-up; its members come with the
// mail-center client.
#pragma once

namespace kiv::center {

struct Runtime {};

}  // namespace kiv::center
