/*
 * Decodes PCM and float WAV files to 16 kHz mono 16-bit samples, block by block. Opening walks the
 * RIFF chunks, checks the format and seeks to the first sample. Each read then takes up to 65,536
 * frames, averages their channels and feeds the resampler, which carries input over between calls
 * so that block edges do not show in the output. The count of data bytes left drives the reads:
 * once it holds no whole frame, the resampler's tail is flushed and the stream is done.
 */
#include "transcribe/wav_decoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string>

#include "base/riff.h"

namespace sorvalen::transcribe::wav_decoder {
namespace {

// Input frames decoded per block (about 1.4 s at 48 kHz).
constexpr size_t kBlockFrames = 65536;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since p[3] << 24 on a promoted int could reach the sign
// bit.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Three outcomes: true for a full read, false when the file ends first, and an error when the read
// itself fails. EIO stands in when errno was left at 0.
Result<bool> read_exact(std::FILE* f, unsigned char* buf, size_t n) {
  size_t got = std::fread(buf, 1, n, f);
  if (got == n) return true;
  if (std::ferror(f)) return fail(Error::from_errno(errno ? errno : EIO));
  return false;
}

// Bytes outside printable ASCII become '?', so a damaged chunk id cannot put control characters
// into the error message.
std::string chunk_name(const unsigned char* id) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += (id[i] >= 0x20 && id[i] <= 0x7E) ? static_cast<char>(id[i]) : '?';
  return name;
}

// Walks the RIFF chunks up to "data" and returns the format. Every size is
// read against the file before anything is read or skipped, and only the
// known part of "fmt " is kept, so the memory used is fixed whatever the
// header claims.
Result<WavFormat> read_header(std::FILE* f, uint64_t file_size) {
  unsigned char riff[12];
  if (!SV_TRY(read_exact(f, riff, 12)) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("arquivo não é WAV (RIFF/WAVE)");
  uint64_t offset = 12;
  bool have_fmt = false;
  WavFormat format;
  uint16_t format_tag = 0;
  uint16_t block_align = 0;
  for (;;) {
    unsigned char head[8];
    if (!SV_TRY(read_exact(f, head, 8))) return fail("WAV sem bloco de dados");
    offset += 8;
    const uint32_t size = le32(head + 4);
    // The comparison keeps the unsigned subtraction from wrapping when the offset has reached or
    // passed the size taken at opening.
    const uint64_t available = file_size > offset ? file_size - offset : 0;
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return fail("WAV sem bloco fmt antes dos dados");
      format.data_offset = offset;
      // Holds up to eight bytes found right after the declared data, the length of a chunk header.
      // riff::data_chunk_bytes gets them to settle how much to read; the span stays empty when the
      // peek below is not made.
      std::array<unsigned char, 8> after{};
      size_t after_len = 0;
      const uint64_t end = riff::declared_end(size);
      if (size != 0 && size != 0xFFFFFFFFu && end < available) {
        if (::fseeko(f, static_cast<off_t>(offset + end), SEEK_SET) != 0) return fail(Error::from_errno(errno));
        after_len = std::fread(after.data(), 1, after.size(), f);
        if (std::ferror(f)) return fail(Error::from_errno(errno ? errno : EIO));
      }
      // A size never filled in (0 or 0xFFFFFFFF) or one past the end of the
      // file comes from a recording that did not finish: read what is there.
      format.data_bytes = size == 0xFFFFFFFFu || size > available
                              ? available
                              : riff::data_chunk_bytes(size, available, std::span(after.data(), after_len));
      break;
    }
    // Only "data" may claim more than the file holds, and it was handled above; a longer claim by
    // another chunk is an error.
    if (uint64_t{size} > available)
      return fail("bloco \"" + chunk_name(head) + "\" do WAV passa do fim do arquivo");
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return fail("bloco fmt do WAV curto demais");
      // This bound must come before the read, because the body goes into a fixed array of
      // kMaxFmtBytes.
      if (size > kMaxFmtBytes) return fail("bloco fmt do WAV grande demais (" + std::to_string(size) + " bytes)");
      std::array<unsigned char, kMaxFmtBytes> body{};
      if (!SV_TRY(read_exact(f, body.data(), size))) return fail("bloco fmt do WAV incompleto");
      format_tag = le16(&body[0]);
      format.channels = le16(&body[2]);
      format.sample_rate = le32(&body[4]);
      block_align = le16(&body[12]);
      format.bits = le16(&body[14]);
      if (format_tag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes hold the real tag.
        if (size < 40) return fail("bloco fmt extensível do WAV curto demais");
        format_tag = le16(&body[24]);
      }
      offset += size;
      // The pad byte of an odd-sized body is consumed only if the file goes on, so a file ending
      // right after the body gives no read failure here.
      if (size % 2 == 1 && offset < file_size) {
        unsigned char pad;
        (void)SV_TRY(read_exact(f, &pad, 1));
        offset += 1;
      }
      have_fmt = true;
      continue;
    }
    // Any other chunk is skipped (bodies are padded to an even length).
    uint64_t skip = static_cast<uint64_t>(size) + (size % 2);
    if (::fseeko(f, static_cast<off_t>(skip), SEEK_CUR) != 0) return fail(Error::from_errno(errno));
    offset += skip;
  }
  if (format.channels == 0) format.channels = 1;
  if (format.sample_rate == 0) return fail("WAV com taxa de amostragem 0");
  if (format.sample_rate < kMinSampleRate || format.sample_rate > kMaxSampleRate)
    return fail("WAV com taxa de amostragem " + std::to_string(format.sample_rate) + " Hz não suportada");
  if (format.channels > kMaxChannels)
    return fail("WAV com " + std::to_string(format.channels) + " canais não suportado");
  if (format_tag == 1) {
    format.is_float = false;
  } else if (format_tag == 3) {
    format.is_float = true;
  } else {
    return fail("formato WAV " + std::to_string(format_tag) + " não suportado");
  }
  // Stereo with a block align of 8 gives 4-byte containers, even for 24-bit samples. When the
  // block align is 0 or too small for the bit depth, the depth rounded up to bytes is used: 24
  // bits give 3. The container therefore never holds fewer bits than the sample, which to_mono
  // relies on.
  uint16_t container = static_cast<uint16_t>(block_align / format.channels);
  if (container == 0 || container * 8 < format.bits) container = static_cast<uint16_t>((format.bits + 7) / 8);
  format.bytes_per_sample = container;
  return format;
}

}  // namespace

// The ratio is input samples per output sample: 48,000 Hz gives 3.0 and 8,000 Hz gives 0.5.
Resampler::Resampler(uint32_t rate)
    : m_ratio(static_cast<double>(rate) / static_cast<double>(kWorkingRate)), m_passthrough(rate == kWorkingRate) {}

// Blends the two input samples around position ratio × i. At 24,000 Hz the ratio is 1.5, so output
// 1 lies at 1.5 and takes half of input 1 and half of input 2. The left neighbour must still be in
// the window, and last_index stands in for a right neighbour past the end.
int16_t Resampler::interpolate(uint64_t i, uint64_t last_index) const {
  double x = m_ratio * static_cast<double>(i);
  double kf = std::floor(x);
  uint64_t k = static_cast<uint64_t>(kf);
  uint64_t k2 = std::min(k + 1, last_index);
  double t = x - kf;
  double v = (1.0 - t) * m_window[k - m_base] + t * m_window[k2 - m_base];
  v = std::clamp(std::round(v), -32768.0, 32767.0);
  return static_cast<int16_t>(v);
}

void Resampler::push(const int16_t* samples, size_t count, std::vector<int16_t>& out) {
  if (m_passthrough) {
    out.insert(out.end(), samples, samples + count);
    return;
  }
  m_window.insert(m_window.end(), samples, samples + count);
  m_input_count += count;
  // Output i is final once its right neighbour k + 1 has arrived and the
  // output length of the input so far (never more than the final length)
  // covers it.
  const auto ready = static_cast<uint64_t>(static_cast<double>(m_input_count) / m_ratio);
  while (m_next_out < ready) {
    double x = m_ratio * static_cast<double>(m_next_out);
    uint64_t k = static_cast<uint64_t>(std::floor(x));
    // At 8,000 Hz, four inputs make 8 outputs ready, but output 6 lies at 3.0 and needs input 4.
    // Outputs 0 to 5 are written, and 6 and 7 wait for the next push or for finish.
    if (k + 1 >= m_input_count) break;
    out.push_back(interpolate(m_next_out, m_input_count - 1));
    ++m_next_out;
  }
  // Input before the next output's left neighbour is dropped, which keeps the window short. In the
  // example above the next output is 6, so inputs 0 to 2 go and m_base becomes 3.
  uint64_t keep_from = static_cast<uint64_t>(std::floor(m_ratio * static_cast<double>(m_next_out)));
  keep_from = std::min(keep_from, m_input_count);
  if (keep_from > m_base) {
    m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(keep_from - m_base));
    m_base = keep_from;
  }
}

// Writes the outputs that push held back, with the last input as its own right neighbour. No push
// may follow when resampling: the window is emptied while m_base and the counters keep their
// values.
void Resampler::finish(std::vector<int16_t>& out) {
  if (m_passthrough || m_input_count == 0) return;
  auto length = static_cast<uint64_t>(static_cast<double>(m_input_count) / m_ratio);
  for (; m_next_out < length; ++m_next_out) out.push_back(interpolate(m_next_out, m_input_count - 1));
  m_window.clear();
}

WavStream::WavStream(std::filesystem::path path, std::unique_ptr<std::FILE, FileCloser> file, WavFormat format)
    : m_path(std::move(path)),
      m_file(std::move(file)),
      m_format(format),
      m_left_bytes(format.data_bytes),
      m_resampler(format.sample_rate) {}

Result<WavStream> WavStream::open(const std::filesystem::path& path) {
  try {
    return open_file(path);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("abrir " + path.string()));
  }
}

Result<WavStream> WavStream::open_file(const std::filesystem::path& path) {
  auto context = "abrir " + path.string();
  // The "e" mode closes the descriptor on exec, so child processes do not inherit it.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail(Error::from_errno(errno).context(context));
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error::from_error_code(ec).context(context));
  auto format = read_header(file.get(), size);
  if (!format) return fail(std::move(format).error().context(context));
  // After these checks a sample is 16, 24 or 32 bits wide in a container of at most 4 bytes, the
  // only layouts to_mono handles.
  if (format->is_float) {
    if (format->bits != 32 || format->bytes_per_sample != 4)
      return fail("WAV float com " + std::to_string(format->bits) + " bits/sample não suportado");
  } else if (format->bits != 16 && format->bits != 24 && format->bits != 32) {
    return fail("WAV PCM com " + std::to_string(format->bits) + " bits/sample não suportado");
  } else if (format->bytes_per_sample > 4) {
    return fail("WAV com " + std::to_string(format->bytes_per_sample) + " bytes por amostra não suportado");
  }
  // The header walk may have moved past the samples to peek at what follows them, so the position
  // is set explicitly.
  if (::fseeko(file.get(), static_cast<off_t>(format->data_offset), SEEK_SET) != 0)
    return fail(Error::from_errno(errno).context(context));
  return WavStream(path, std::move(file), *format);
}

// Averages each frame's channels into one sample; `bytes` must hold `frames` complete frames.
void WavStream::to_mono(const unsigned char* bytes, size_t frames, std::vector<int16_t>& mono) const {
  const uint16_t c = m_format.channels;
  const uint16_t width = m_format.bytes_per_sample;
  mono.resize(frames);
  for (size_t fi = 0; fi < frames; ++fi) {
    const unsigned char* frame = bytes + fi * c * width;
    if (m_format.is_float) {
      float sum = 0.0f;
      for (uint16_t ch = 0; ch < c; ++ch) {
        uint32_t raw = le32(frame + ch * width);
        float v;
        std::memcpy(&v, &raw, sizeof v);
        sum += v;
      }
      float mean = sum / static_cast<float>(c);
      // A NaN or infinite mean becomes silence; clamp would let a NaN through, and converting that
      // to an integer is undefined.
      if (!std::isfinite(mean)) {
        mono[fi] = 0;
        continue;
      }
      // Full scale is 32,767 on both sides: -1.0 gives -32,767, and 0.5 gives 16,383.5, cut to
      // 16,383.
      float scaled = std::clamp(mean, -1.0f, 1.0f) * 32767.0f;
      mono[fi] = clamp16(static_cast<int64_t>(std::trunc(scaled)));
      continue;
    }
    // 32 bits are enough: 64 channels of at most 32,768 in magnitude sum to 2,097,152.
    int32_t sum = 0;
    for (uint16_t ch = 0; ch < c; ++ch) {
      const unsigned char* s = frame + ch * width;
      int32_t v;
      if (m_format.bits == 16) {
        // In a wider container the sample sits in the last bytes, so the final two are read.
        v = static_cast<int16_t>(le16(s + width - 2));
      } else {
        // The sample's significant bytes are the container's last ones;
        // sign-extend them to 32 bits, then keep the top 16 bits.
        uint32_t raw = 0;
        int nbytes = m_format.bits / 8;
        const unsigned char* top = s + width - nbytes;
        // For 24 bits, the bytes 56 34 12 (hex) land at shifts 8, 16 and 24 and give 0x12345600.
        // The arithmetic shift by 8 restores 0x123456 with its sign, and the next shift by 8
        // leaves 0x1234.
        for (int b = 0; b < nbytes; ++b) raw |= static_cast<uint32_t>(top[b]) << (8 * b + (32 - 8 * nbytes));
        v = static_cast<int32_t>(raw) >> (32 - 8 * nbytes);
        v >>= (m_format.bits - 16);
      }
      sum += v;
    }
    mono[fi] = clamp16(sum / static_cast<int32_t>(c));
  }
}

Result<bool> WavStream::read(std::vector<int16_t>& out) {
  try {
    return read_block(out);
  } catch (const std::exception& e) {
    // Marked done so that a later read returns false instead of resuming after a block that was
    // only partly processed.
    m_done = true;
    return fail(Error(e.what()).context("ler amostras de " + m_path.string()));
  }
}

Result<bool> WavStream::read_block(std::vector<int16_t>& out) {
  if (m_done) return false;
  const size_t frame_bytes = static_cast<size_t>(m_format.channels) * m_format.bytes_per_sample;
  // A trailing partial frame is never decoded: 10 bytes left with 4-byte frames give 2 frames, and
  // the last 2 bytes count as the end.
  uint64_t whole_frames_left = m_left_bytes / frame_bytes;
  size_t frames = static_cast<size_t>(std::min<uint64_t>(whole_frames_left, kBlockFrames));
  if (frames == 0) {
    // The tail goes into `out` on the very call that returns false, so callers must still use what
    // that call appended.
    m_resampler.finish(out);
    m_done = true;
    return false;
  }
  std::vector<unsigned char> bytes(frames * frame_bytes);
  size_t got = std::fread(bytes.data(), 1, bytes.size(), m_file.get());
  if (got < bytes.size() && std::ferror(m_file.get()))
    return fail(Error::from_errno(errno ? errno : EIO).context("ler amostras de " + m_path.string()));
  // The file may have shrunk since its size was taken: keep whole frames only.
  frames = got / frame_bytes;
  // A short read sets the remainder to 0, so the next call flushes the resampler and ends the
  // stream.
  m_left_bytes = got < bytes.size() ? 0 : m_left_bytes - got;
  std::vector<int16_t> mono;
  to_mono(bytes.data(), frames, mono);
  m_resampler.push(mono.data(), mono.size(), out);
  return true;
}

Result<std::vector<int16_t>> decode_wav(const std::filesystem::path& path) {
  try {
    auto stream = SV_TRY(WavStream::open(path));
    std::vector<int16_t> samples;
    // The body is empty because read appends to `samples` itself; an error leaves the function
    // through SV_TRY.
    while (SV_TRY(stream.read(samples))) {
    }
    return samples;
  } catch (const std::exception& e) {
    // Out of memory for a long file, mostly: an error like any other.
    return fail(Error(e.what()).context("decodificar " + path.string()));
  }
}

}  // namespace sorvalen::transcribe::wav_decoder
