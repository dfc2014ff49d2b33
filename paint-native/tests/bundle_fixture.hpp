#pragma once

// Program bundles made by the tests themselves, laid out as `make install` lays them out:
// the program and the marker that makes the folder a bundle.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/update.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace zorvel_test {

// A bundle of `version` in `folder`, whose program is the text given (mode 0755).
inline void make_bundle(const std::filesystem::path& folder, std::string_view version,
                        std::string_view program = "#!/bin/sh\n") {
  std::filesystem::create_directories(folder);
  write_file(folder / zorvel::BUNDLE_PROGRAM, program);
  std::filesystem::permissions(folder / zorvel::BUNDLE_PROGRAM, static_cast<std::filesystem::perms>(0755));
  write_file(folder / zorvel::BUNDLE_MARKER, "version=" + std::string(version) + "\n");
}

// What `probe` gives where the folder the test made cannot be written. Root writes
// anywhere, so for root the probe runs in a child process that has become `nobody`
// (everything the test made must be readable to others); anyone else runs it here, with
// the folder locked against writing.
inline std::string where_not_writable(const std::filesystem::path& folder, const std::function<std::string()>& probe) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::string result = probe();
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    return result;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? probe() : "cannot become nobody";
    [[maybe_unused]] const auto n = ::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

}  // namespace zorvel_test
