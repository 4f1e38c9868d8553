// Text of an operating-system error number, for error values and logs.
#pragma once

#include <string>

namespace kiv::platform {

// Thread-safe strerror: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace kiv::platform
