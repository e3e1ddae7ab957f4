/*
 * Opens a WAV file, walks its chunks up to the samples and then hands them out one at a time.
 * read_header must stop with the file offset on the first sample byte, because refill simply reads
 * on from there. next_i16 takes two bytes from the buffer and calls refill when fewer are left,
 * while m_left keeps those reads inside the data chunk.
 */
#include "capture/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "base/riff.h"

namespace sorvalen::audio {
namespace {

constexpr size_t kReadBuffer = 8 * 1024;

uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Bytes are widened before the shift, so a top byte of 0x80 or more stays clear of an int's sign
// bit. Lowest byte first: 80 BB 00 00 gives 48,000.
uint32_t u32_at(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads exactly n bytes; fails at the end of the file or on an error.
Status read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // Zero with bytes still wanted means the end of the file; looping on would never finish.
    if (r == 0) return fail("fim inesperado do arquivo");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Seeking past the end of a file succeeds, so a chunk that claims more than the file holds is
// noticed by the next read_exact, not here.
Status skip(int fd, uint64_t n) {
  if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) return fail(Error::from_errno(errno));
  return {};
}

Result<WavFormat> read_header(int fd) {
  unsigned char riff[12];
  SV_CHECK(read_exact(fd, riff, sizeof riff));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("não é um arquivo RIFF/WAVE");
  WavFormat format;
  bool have_fmt = false;
  for (;;) {
    unsigned char chunk[8];
    if (auto st = read_exact(fd, chunk, sizeof chunk); !st)
      return fail(have_fmt ? "bloco \"data\" ausente" : "bloco \"fmt \" ausente");
    const uint32_t size = u32_at(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail("bloco \"fmt \" curto demais");
      unsigned char fmt[40] = {};
      const size_t take = size < sizeof fmt ? size : sizeof fmt;
      SV_CHECK(read_exact(fd, fmt, take));
      // Skips what fmt has no room for, plus the pad byte after an odd size: a size of 41 takes 40
      // bytes and skips 1 + 1.
      SV_CHECK(skip(fd, size - take + (size & 1)));
      format.format_code = u16_at(fmt);
      format.channels = u16_at(fmt + 2);
      format.sample_rate = u32_at(fmt + 4);
      format.bits_per_sample = u16_at(fmt + 14);
      // The extensible form names its real format in the sub-format GUID.
      if (format.format_code == 0xFFFE && take >= 26) format.format_code = u16_at(fmt + 24);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return fail("bloco \"data\" antes do bloco \"fmt \"");
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      struct stat st {};
      if (at < 0 || ::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
      const uint64_t available = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
      unsigned char after[8];
      size_t after_len = 0;
      const uint64_t end = riff::declared_end(size);
      // Peeks at up to 8 bytes behind the declared end, when that lies inside the file, for
      // data_chunk_bytes to judge by. pread leaves the offset on the first sample.
      if (size != 0 && end < available) {
        ssize_t r;
        do {
          r = ::pread(fd, after, sizeof after, at + static_cast<off_t>(end));
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(Error::from_errno(errno));
        after_len = static_cast<size_t>(r);
      }
      format.data_bytes = riff::data_chunk_bytes(size, available, std::span(after, after_len));
      return format;
    } else {
      // Widened first: 0xFFFFFFFF plus its pad byte would wrap to 0 in 32 bits and skip nothing.
      SV_CHECK(skip(fd, uint64_t{size} + (size & 1)));
    }
  }
}

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::from_errno(errno).context("não foi possível abrir o WAV \"" + path.string() + "\""));
  }
  auto format = read_header(fd);
  if (!format) {
    ::close(fd);
    return fail(std::move(format).error().context("WAV inválido \"" + path.string() + "\""));
  }
  return WavReader(fd, *format);
}

WavReader::WavReader(int fd, WavFormat format)
    : m_fd(fd), m_format(format), m_left(format.data_bytes), m_buffer(kReadBuffer) {}

// The source's descriptor becomes -1, so its destructor does not close the file this reader now
// owns.
WavReader::WavReader(WavReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_format(other.m_format),
      m_left(other.m_left),
      m_buffer(std::move(other.m_buffer)),
      m_pos(other.m_pos),
      m_end(other.m_end) {}

WavReader::~WavReader() {
  if (m_fd >= 0) ::close(m_fd);
}

bool WavReader::refill() {
  // Keep an odd byte left from the last read at the front.
  const size_t kept = m_end - m_pos;
  if (kept > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_pos, kept);
  m_pos = 0;
  m_end = kept;
  if (m_left == 0) return false;
  size_t want = m_buffer.size() - kept;
  // Stops at the end of the data chunk, so chunks behind it are not read as samples.
  if (want > m_left) want = static_cast<size_t>(m_left);
  ssize_t r;
  do {
    r = ::read(m_fd, m_buffer.data() + kept, want);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    // Makes the end final: later calls return false without reading again.
    m_left = 0;
    return false;
  }
  m_end += static_cast<size_t>(r);
  m_left -= static_cast<uint64_t>(r);
  return true;
}

std::optional<int16_t> WavReader::next_i16() {
  // A loop, since one read may bring a single byte. A lone last byte is never returned: 5 data
  // bytes give two samples, then none.
  while (m_end - m_pos < 2) {
    if (!refill()) return std::nullopt;
  }
  auto v = static_cast<int16_t>(u16_at(m_buffer.data() + m_pos));
  m_pos += 2;
  return v;
}

}  // namespace sorvalen::audio
