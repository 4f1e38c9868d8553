// How many threads of a process carry a given name (Linux keeps 15 bytes).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace kiv::testing {

// -1 when the process's task list cannot be read.
inline int threads_named(pid_t pid, const std::string& name) {
  const std::string root = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(root.c_str());
  if (!tasks) return -1;
  int found = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(root + "/" + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++found;
  }
  ::closedir(tasks);
  return found;
}

}  // namespace kiv::testing
