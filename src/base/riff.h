// Rules shared by both readers of recorded WAV files (the transcription
// decoder and the waveform reader): where the samples of a data chunk end.
//
// A recording's header is refreshed every few seconds, so a file left by a
// crash declares the size of its last refresh while the samples written
// after it follow on disk. The declared size is kept only when what follows
// it starts another chunk; otherwise every byte to the end of the file is
// taken as samples (the readers then keep whole frames only).
#pragma once

#include <cstdint>
#include <span>

namespace sorvalen::riff {

// Where the bytes after a data chunk of `declared` bytes begin, counted from
// its first sample (chunk bodies are padded to an even length).
constexpr uint64_t declared_end(uint32_t declared) { return uint64_t{declared} + (declared & 1u); }

// Whether `head` starts a chunk: 8 bytes, an id of four printable ASCII
// characters, and a size that fits in the `room` bytes from the id on.
bool starts_chunk(std::span<const unsigned char> head, uint64_t room);

// The bytes of samples to read from a data chunk whose header says
// `declared`, with `available` bytes from its first sample to the end of the
// file. `after` holds the (up to 8) bytes found at declared_end(declared)
// when that lies before the end of the file, else nothing.
//  - A size of 0 (never filled in) gives `available`.
//  - A size that reaches the end of the file or passes it is returned as it
//    is: the file was cut short, and each reader says how it reads that.
//  - A shorter size gives `available` unless `after` starts a chunk.
uint64_t data_chunk_bytes(uint32_t declared, uint64_t available, std::span<const unsigned char> after);

}  // namespace sorvalen::riff
