/*
 * Collects samples in a buffer, appends it to the file when it fills up, and patches the two sizes
 * in the header as the recording grows. Those sizes come from m_bytes_on_disk, which flush_buffer
 * alone raises, so a flush has to come before write_sizes for them to cover the latest samples.
 * The first I/O error is kept in m_error and turns later writes into no-ops. finalize must be
 * called at the end, because the destructor neither flushes nor updates the header.
 */
#include "capture/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sorvalen::audio {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint64_t kHeaderBytes = 44;

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Chunk sizes are 32-bit: a file past 4 GiB keeps the largest size it can say.
uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Writes all n bytes; `written` (when given) counts the bytes that went out,
// also when a later part fails.
Status write_all(int fd, const char* p, size_t n, off_t* at, size_t* written = nullptr) {
  while (n > 0) {
    // pwrite leaves the file offset alone, so after a header patch the next plain write still
    // appends behind the last sample.
    ssize_t w = at ? ::pwrite(fd, p, n, *at) : ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (written) *written += static_cast<size_t>(w);
    if (at) *at += w;
  }
  return {};
}

}  // namespace

std::string WavWriter::header(uint32_t sample_rate, uint64_t data_bytes) {
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 44 − 8 = 36 plus the samples. One second at 48,000
  // Hz is 96,000 bytes, so 96,036 is written here.
  put_u32(h, clamp_u32(data_bytes + 36));
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, 1);  // mono
  put_u32(h, sample_rate);
  put_u32(h, sample_rate * 2);  // byte rate
  put_u16(h, 2);                // block align
  put_u16(h, 16);               // bits per sample
  h += "data";
  put_u32(h, clamp_u32(data_bytes));
  return h;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, uint32_t sample_rate) {
  // Recordings are private like the rest of the data folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string h = header(sample_rate, 0);
  if (auto st = write_all(fd, h.data(), h.size(), nullptr); !st) {
    ::close(fd);
    return fail(st.error());
  }
  return WavWriter(fd, sample_rate);
}

WavWriter::WavWriter(int fd, uint32_t sample_rate) : m_fd(fd), m_rate(sample_rate) {
  m_buffer.reserve(kBufferBytes);
  // At 48,000 Hz the first refresh is due at 96,000 samples. A rate of 0 counts as 1; otherwise
  // the sizes would be rewritten at every sample.
  m_next_refresh = uint64_t{std::max<uint32_t>(sample_rate, 1)} * kHeaderRefreshSeconds;
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_rate(other.m_rate),
      m_samples(other.m_samples),
      m_bytes_on_disk(other.m_bytes_on_disk),
      m_buffer_peak(other.m_buffer_peak),
      m_peak_on_disk(other.m_peak_on_disk),
      m_next_refresh(other.m_next_refresh),
      m_buffer(std::move(other.m_buffer)),
      m_error(std::move(other.m_error)) {}

WavWriter::~WavWriter() {
  if (m_fd >= 0) ::close(m_fd);
}

void WavWriter::keep_error(Error error) {
  if (!m_error) m_error = std::move(error);
}

void WavWriter::write(int16_t sample) {
  if (m_error || m_fd < 0) return;
  // Widened before abs, as the magnitude of −32,768 does not fit in 16 bits.
  const auto magnitude = static_cast<uint32_t>(std::abs(int32_t{sample}));
  if (magnitude > m_buffer_peak) m_buffer_peak = magnitude;
  auto u = static_cast<uint16_t>(sample);
  m_buffer.push_back(static_cast<char>(u & 0xff));
  m_buffer.push_back(static_cast<char>(u >> 8));
  ++m_samples;
  if (m_buffer.size() >= kBufferBytes) flush_buffer();
  // Flushed first, so the sizes include the samples up to this one. If a flush has just failed,
  // both calls return at once.
  if (m_samples >= m_next_refresh) {
    flush_buffer();
    write_sizes();
    m_next_refresh = m_samples + uint64_t{std::max<uint32_t>(m_rate, 1)} * kHeaderRefreshSeconds;
  }
}

void WavWriter::write_zeros(uint64_t count) {
  // Stops at the first error, so a long gap is not counted through for nothing.
  for (uint64_t i = 0; i < count && !m_error; ++i) write(0);
}

void WavWriter::flush_buffer() {
  if (m_buffer.empty() || m_error) return;
  size_t written = 0;
  if (auto st = write_all(m_fd, m_buffer.data(), m_buffer.size(), nullptr, &written); !st) {
    keep_error(st.error());
    // The whole samples that went out before the failure are on disk.
    written -= written % 2;
    // m_buffer_peak covers the whole buffer, including samples that did not get out, so the peak
    // is taken again from the written part. With 7 bytes out, 6 count: three samples.
    for (size_t i = 0; i < written; i += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(m_buffer[i]) |
                                                                (static_cast<unsigned char>(m_buffer[i + 1]) << 8)));
      m_peak_on_disk = std::max(m_peak_on_disk, static_cast<uint32_t>(std::abs(int32_t{v})));
    }
  } else {
    m_peak_on_disk = std::max(m_peak_on_disk, m_buffer_peak);
  }
  m_bytes_on_disk += written;
  // Emptied after a failure too: the unwritten rest is dropped, and write accepts nothing more.
  m_buffer.clear();
  m_buffer_peak = 0;
}

// Patches the RIFF size at byte 4 and the data size at byte 40. It does not look at m_error, so
// finalize can still use it after a failure.
Status WavWriter::write_sizes_on_disk() {
  std::string h = header(m_rate, m_bytes_on_disk);
  off_t riff_at = 4;
  off_t data_at = 40;
  auto st = write_all(m_fd, h.data() + 4, 4, &riff_at);
  if (st) st = write_all(m_fd, h.data() + 40, 4, &data_at);
  return st;
}

void WavWriter::write_sizes() {
  if (m_error) return;
  if (auto st = write_sizes_on_disk(); !st) keep_error(st.error());
}

Status WavWriter::finalize() {
  // Already closed or moved from: a second call repeats the kept error, or succeeds.
  if (m_fd < 0) return m_error ? fail(*m_error) : Status{};
  flush_buffer();
  if (m_error) {
    (void)write_sizes_on_disk();  // the first error is the one reported
  } else {
    write_sizes();
  }
  // EINVAL means that this kind of file cannot be synced, which does not count as a failed
  // recording.
  if (!m_error && ::fsync(m_fd) != 0 && errno != EINVAL) keep_error(Error::from_errno(errno));
  if (::close(m_fd) != 0 && !m_error) keep_error(Error::from_errno(errno));
  // Cleared even when close failed, so the destructor does not close the same number again.
  m_fd = -1;
  if (m_error) return fail(*m_error);
  return {};
}

}  // namespace sorvalen::audio
