/*
 * Encodes 16 kHz mono samples to MP3 through LAME, writing to a temporary file that is renamed
 * onto the target at the end. A writer is created, written to any number of times and finished
 * once; `finish` closes the encoder, so later writes fail with the invalid-state text. `discard`
 * is the common clean-up of failed finishes and of the destructor, so early returns need no
 * clean-up of their own. The two free functions wrap this sequence for samples that are already
 * complete.
 */
#include "transcribe/mp3.h"

#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/paths.h"

namespace sorvalen::transcribe {
namespace {

// Samples handed to LAME per call when a caller passes a large block.
constexpr size_t kEncodeBlock = 1152 * 64;
constexpr size_t kFlushBytes = 7200;

// Kept apart from the encoding codes because the same number differs in meaning: -1 is "Generic"
// here and "BufferTooSmall" there.
std::string setup_code_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

std::string encode_code_name(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

// LAME fills shared tables on set-up; one set-up at a time.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

lame_global_flags* as_lame(void* p) { return static_cast<lame_global_flags*>(p); }

}  // namespace

// Rounds up to the next listed rate, so 33,000 gives 40; requests above 64,000 still give 64.
int mp3_kbps_for(uint32_t bits_per_second) {
  if (bits_per_second <= 32'000) return 32;
  if (bits_per_second <= 40'000) return 40;
  if (bits_per_second <= 48'000) return 48;
  return 64;
}

Result<Mp3Writer> Mp3Writer::create(const std::filesystem::path& path, uint32_t bits_per_second) {
  // The writer owns each resource as soon as it is stored, so a return on error releases it
  // through the destructor.
  Mp3Writer w;
  w.m_path = path;
  {
    std::lock_guard lock(setup_mutex());
    w.m_lame = lame_init();
    if (!w.m_lame) return fail("mp3lame: alocar builder");
    lame_global_flags* gf = as_lame(w.m_lame);
    int rc;
    if ((rc = lame_set_num_channels(gf, 1)) < 0) return fail("mp3lame channels: " + setup_code_name(rc));
    if ((rc = lame_set_in_samplerate(gf, 16000)) < 0) return fail("mp3lame sample_rate: " + setup_code_name(rc));
    if ((rc = lame_set_brate(gf, mp3_kbps_for(bits_per_second))) < 0)
      return fail("mp3lame bitrate: " + setup_code_name(rc));
    if ((rc = lame_set_quality(gf, 6)) < 0) return fail("mp3lame quality: " + setup_code_name(rc));
    if ((rc = lame_init_params(gf)) < 0) return fail("mp3lame build: " + setup_code_name(rc));
  }
  // The same folder means the same file system, which `rename` needs in order to replace the
  // target in one step. A target "c1.mp3" gives the template ".c1.mp3.XXXXXX", whose X's mkostemp
  // overwrites in place.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("criar " + path.string()));
  // Set only once the file exists, so `discard` does not unlink a name that was never created.
  w.m_temp = temp;
  w.m_file = ::fdopen(fd, "wbe");
  if (!w.m_file) {
    // Saved first because `close` may change errno; the descriptor is still ours when `fdopen`
    // fails.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("criar " + path.string()));
  }
  return w;
}

Mp3Writer::Mp3Writer(Mp3Writer&& other) noexcept
    : m_lame(std::exchange(other.m_lame, nullptr)),
      m_file(std::exchange(other.m_file, nullptr)),
      m_path(std::move(other.m_path)),
      m_temp(std::move(other.m_temp)),
      m_samples(other.m_samples),
      m_buffer(std::move(other.m_buffer)) {
  // A moved-from path has no guaranteed value; left non-empty, it would make the old object's
  // destructor delete the new owner's file.
  other.m_temp.clear();
}

Mp3Writer::~Mp3Writer() { discard(); }

// May run repeatedly, as after a failed `finish` and again in the destructor: each handle is reset
// once released.
void Mp3Writer::discard() {
  if (m_lame) lame_close(as_lame(m_lame));
  m_lame = nullptr;
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
}

Status Mp3Writer::write_bytes(const unsigned char* bytes, size_t n) {
  if (n > 0 && std::fwrite(bytes, 1, n, m_file) != n) return fail(Error::from_errno(errno ? errno : EIO));
  return {};
}

Status Mp3Writer::write(std::span<const int16_t> samples) {
  if (!m_lame) return fail("mp3lame encode: " + encode_code_name(-3));
  while (!samples.empty()) {
    // Splitting keeps the count within LAME's int parameter and bounds the buffer: a full block of
    // 73,728 samples needs 73,728 + 18,432 + 7,200 = 99,360 bytes.
    size_t n = std::min(samples.size(), kEncodeBlock);
    // LAME's documented worst case: 1.25 × n + 7,200 bytes.
    m_buffer.resize(n + (n + 3) / 4 + 7200);
    int rc = lame_encode_buffer(as_lame(m_lame), samples.data(), nullptr, static_cast<int>(n), m_buffer.data(),
                                static_cast<int>(m_buffer.size()));
    // A result of 0 is no error: LAME holds samples back until it can complete a frame.
    if (rc < 0) return fail("mp3lame encode: " + encode_code_name(rc));
    SV_CHECK(write_bytes(m_buffer.data(), static_cast<size_t>(rc)));
    m_samples += n;
    samples = samples.subspan(n);
  }
  return {};
}

Status Mp3Writer::finish(const std::function<Status()>& before_rename) {
  if (!m_lame) return fail("mp3lame flush: " + encode_code_name(-3));
  if (m_samples == 0) {
    discard();
    return fail("PCM vazio — nada pra encodar");
  }
  unsigned char flushed[kFlushBytes];
  int rc = lame_encode_flush_nogap(as_lame(m_lame), flushed, static_cast<int>(sizeof flushed));
  // Closed before the result is examined, so both outcomes free the encoder and a second `finish`
  // is refused.
  lame_close(as_lame(m_lame));
  m_lame = nullptr;
  if (rc < 0) {
    discard();
    return fail("mp3lame flush: " + encode_code_name(rc));
  }
  Status written = write_bytes(flushed, static_cast<size_t>(rc));
  // Each step runs only while the earlier ones succeeded, which keeps the first error. The data is
  // synced before the rename, so that a crash does not leave the target name on unwritten
  // contents.
  if (written && std::fflush(m_file) != 0) written = fail(Error::from_errno(errno));
  if (written && ::fsync(::fileno(m_file)) != 0) written = fail(Error::from_errno(errno));
  // Runs even after a failure, since the handle must be released either way.
  int closed = std::fclose(m_file);
  m_file = nullptr;
  if (written && closed != 0) written = fail(Error::from_errno(errno));
  // Comes after the slow disk work, so a lock taken here is not held during it.
  if (written && before_rename) written = before_rename();
  if (!written) {
    discard();
    return written;
  }
  if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
    // `discard` makes system calls that may overwrite errno.
    int err = errno;
    discard();
    return fail(Error::from_errno(err).context("criar " + m_path.string()));
  }
  m_temp.clear();
  return {};
}

Status encode_mp3(std::span<const int16_t> samples, const std::filesystem::path& path, uint32_t bits_per_second) {
  if (samples.empty()) return fail("PCM vazio — nada pra encodar");
  (void)paths::create_dirs(path.parent_path());  // a failure shows when the file is created
  auto writer = SV_TRY(Mp3Writer::create(path, bits_per_second));
  SV_CHECK(writer.write(samples));
  return writer.finish();
}

Status encode_chunk_mp3(std::span<const int16_t> samples, const std::filesystem::path& path) {
  // Unlike in `encode_mp3`, a folder failure is returned here, without the "encodar pedaço"
  // context.
  SV_CHECK(paths::create_dirs(path.parent_path()));
  auto encoded = encode_mp3(samples, path, kChunkBitrate);
  if (!encoded) return fail(std::move(encoded).error().context("encodar pedaço"));
  return {};
}

}  // namespace sorvalen::transcribe
