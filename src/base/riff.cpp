/*
 * Decides how much of a data chunk to read: the declared size holds if nothing follows it or
 * another plausible chunk does; otherwise, or when it is 0, all available bytes count.
 */
#include "base/riff.h"

namespace sorvalen::riff {

bool starts_chunk(std::span<const unsigned char> head, uint64_t room) {
  if (head.size() < 8 || room < 8) return false;
  for (size_t i = 0; i < 4; ++i)
    if (head[i] < 0x20 || head[i] > 0x7E) return false;
  const uint64_t size = uint64_t{head[4]} | (uint64_t{head[5]} << 8) | (uint64_t{head[6]} << 16) |
                        (uint64_t{head[7]} << 24);
  // room is at least 8 here, so the subtraction cannot wrap; a room of 24 admits sizes up to 16.
  return size <= room - 8;
}

uint64_t data_chunk_bytes(uint32_t declared, uint64_t available, std::span<const unsigned char> after) {
  if (declared == 0) return available;
  const uint64_t end = declared_end(declared);
  if (end >= available) return declared;  // nothing follows (a missing pad byte included)
  return starts_chunk(after, available - end) ? declared : available;
}

}  // namespace sorvalen::riff
