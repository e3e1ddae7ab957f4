// Helpers shared by the capture tests: captured diagnostics and WAV reading.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/paths.h"

namespace sorvalen::testing {

// Collects diagnostics while alive. The storage is shared with the sink, so
// a detached capture thread that logs late never touches freed memory.
class LogCapture {
 public:
  LogCapture() : m_lines(std::make_shared<Lines>()) {
    diag::set_sink([lines = m_lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->all.emplace_back(line);
    });
  }
  ~LogCapture() { diag::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(m_lines->mutex);
    return m_lines->all;
  }
  // Index of the first line holding `text`, or -1.
  long find(const std::string& text) const {
    auto all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }
  bool has(const std::string& text) const { return find(text) >= 0; }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> m_lines;
};

// A mono 16-bit WAV file as this recorder writes it.
struct WavFile {
  uint32_t sample_rate = 0;
  uint32_t riff_size = 0;
  uint32_t data_size = 0;
  std::vector<int16_t> samples;  // everything after the 44-byte header
};

inline uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline WavFile read_wav(const std::filesystem::path& path) {
  WavFile w;
  auto bytes = paths::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  if (!bytes || bytes->size() < 44) return w;
  w.riff_size = le32(*bytes, 4);
  w.sample_rate = le32(*bytes, 24);
  w.data_size = le32(*bytes, 40);
  w.samples.resize((bytes->size() - 44) / 2);
  if (!w.samples.empty()) std::memcpy(w.samples.data(), bytes->data() + 44, w.samples.size() * 2);
  return w;
}

// The file-size limit makes writes fail with EFBIG, as a full disk would
// (also for root). It holds for the whole process while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = m_old;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_old {};
  void (*m_old_handler)(int) = nullptr;
};

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

}  // namespace sorvalen::testing
