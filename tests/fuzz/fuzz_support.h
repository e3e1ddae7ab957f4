// What every libFuzzer harness shares: a private temporary HOME (so the data
// folder is a scratch one), a service address on the loopback where nothing
// listens, silenced diagnostics, and a scratch file for the
// readers whose entry point takes a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/diag.h"

namespace sorvalen::fuzz {

// Creates the temporary HOME once per process and points HOME at it. It is
// left behind on purpose: libFuzzer ends the process with _exit, and the
// stage removes its whole work folder.
inline const std::filesystem::path& scratch_home() {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorvalen-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    // Nothing listens there: a path that reaches the service fails at once
    // and never leaves the machine.
    ::setenv("SORVALEN_SERVICE_URL", "http://127.0.0.1:9", 1);
    diag::set_sink([](std::string_view) {});
    return std::filesystem::path(tmpl);
  }();
  return home;
}

// Replaces `path` with exactly these bytes (no fsync: scratch data).
inline void put_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace sorvalen::fuzz
