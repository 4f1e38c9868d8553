#include "platform/io_error.h"

#include <errno.h>

#include "platform/os_error.h"

namespace kiv::platform {

IoError IoError::from_errno(int error_number) {
  // A socket whose receive or send limit ran out reports EAGAIN; callers
  // treat that as the time-out it is.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT) {
    return {IoErrorKind::timed_out, os_error_text(ETIMEDOUT), error_number};
  }
  return {IoErrorKind::os, os_error_text(error_number), error_number};
}

}  // namespace kiv::platform
