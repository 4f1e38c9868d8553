// Reading a whole regular file inside a directory without following a link.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kiv::platform {

enum class ReadFileErrorKind {
  NotRegularFile,  // a directory, a symbolic link or another non-file
  Os,              // the system's text is in the message
};

struct ReadFileError {
  ReadFileErrorKind kind;
  std::string message;
};

// The content of `name` in the directory `dir_fd`, or nullopt when there is
// no such name.
std::expected<std::optional<std::string>, ReadFileError> read_file_at(int dir_fd,
                                                                      const std::string& name);

}  // namespace kiv::platform
