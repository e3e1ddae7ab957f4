// WAV files and audio for the transcription tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sorvalen::testing {

struct WavSpec {
  uint16_t format_tag = 1;  // 1 PCM, 3 float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  std::optional<uint32_t> data_size = std::nullopt;  // the header's size; default: the bytes written
};

inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A WAV file whose data chunk holds `data` as it is.
inline std::string wav_bytes(const WavSpec& spec, const std::string& data, bool list_chunk_before_data = false) {
  std::string s = "RIFF";
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, 16);
  put16(body, spec.format_tag);
  put16(body, spec.channels);
  put32(body, spec.rate);
  uint16_t block = static_cast<uint16_t>(spec.channels * (spec.bits / 8));
  put32(body, spec.rate * block);
  put16(body, block);
  put16(body, spec.bits);
  if (list_chunk_before_data) {
    body += "LIST";
    put32(body, 5);
    body += "abcde";
    body += '\0';  // pad to even
  }
  body += "data";
  put32(body, spec.data_size.value_or(static_cast<uint32_t>(data.size())));
  body += data;
  put32(s, static_cast<uint32_t>(body.size()));
  return s + body;
}

inline std::string pcm16_bytes(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  return s;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_wav16(const std::filesystem::path& path, const std::vector<int16_t>& samples, uint32_t rate = 16000) {
  WavSpec spec;
  spec.rate = rate;
  write_file(path, wav_bytes(spec, pcm16_bytes(samples)));
}

// A tone of the given RMS (a square wave: every sample ±rms).
inline void append_loud(std::vector<int16_t>& out, size_t n, int16_t level = 3000) {
  for (size_t i = 0; i < n; ++i) out.push_back((i / 8) % 2 ? level : static_cast<int16_t>(-level));
}
inline void append_silence(std::vector<int16_t>& out, size_t n) { out.insert(out.end(), n, 0); }

// Frames of 480 samples.
inline void append_loud_frames(std::vector<int16_t>& out, size_t frames) { append_loud(out, frames * 480); }
inline void append_silent_frames(std::vector<int16_t>& out, size_t frames) { append_silence(out, frames * 480); }

// Speech-like audio: a voiced buzz with syllable envelopes and pauses, at any rate.
inline std::vector<int16_t> speech_like(size_t n, uint32_t rate, uint32_t seed = 1) {
  std::vector<int16_t> out(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double syllable = std::sin(t * 2 * M_PI * 3.0);
    double phrase = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0;  // 1.5 s pause every 7 s
    double env = syllable > 0 ? syllable * phrase : 0.0;
    state = state * 1664525u + 1013904223u;
    double noise = (static_cast<double>(state >> 16) / 65535.0 - 0.5) * 60.0;
    double voice = std::sin(t * 2 * M_PI * 140.0) + 0.5 * std::sin(t * 2 * M_PI * 280.0) +
                   0.25 * std::sin(t * 2 * M_PI * 1100.0);
    out[i] = static_cast<int16_t>(std::lround(voice * env * 6000.0 + noise));
  }
  return out;
}

}  // namespace sorvalen::testing
