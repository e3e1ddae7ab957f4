// The MCP listener's reading of requests off a connection (RequestReader):
// request line and headers, Content-Length and chunked bodies with their
// chunk lines, extensions and trailers, pipelined requests, fed in pieces of
// any size as a socket would deliver them.
//
// Input layout: byte 0 is the size of the pieces (1 to 256 bytes; 0: all
// at once), byte 1 holds flags (bit 0: after the input, its last line is sent
// again and again, as a peer that never ends it would, up to 16 MiB), the
// rest are the bytes of the connection.
//
// Memory limit: however the bytes come, the reader holds at most a head's
// worth of unparsed bytes beside one body (kMaxBodyBytes, twice over for a
// body string that grows); the heap in use is measured, so a buffer that
// keeps what it cannot parse yet is a finding.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "mcp/server.h"

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define SORVALEN_HEAP_IN_USE() __sanitizer_get_current_allocated_bytes()
#else
#define SORVALEN_HEAP_IN_USE() std::size_t{0}
#endif

using namespace sorvalen;
using namespace sorvalen::mcp;

namespace {

constexpr std::size_t kEndlessBytes = 16 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  if (size < 2) return 0;
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  const bool endless = data[1] & 0x01;
  const std::string_view bytes = fuzz::as_text(data + 2, size - 2);
  std::string_view tail = bytes.substr(bytes.rfind('\n', bytes.size() >= 2 ? bytes.size() - 2 : 0) + 1);
  if (tail.empty()) tail = "a";

  const std::size_t max_head = ListenerLimits{}.max_head_bytes;
  const std::size_t heap_before = SORVALEN_HEAP_IN_USE();
  const std::size_t heap_limit = 2 * kMaxBodyBytes + 8 * max_head + 1024 * 1024;
  {
    RequestReader reader(max_head);
    std::size_t at = 0, endless_fed = 0;
    for (bool more = true; more;) {
      if (reader.held_bytes() > 3 * max_head + kMaxBodyBytes) std::abort();
      const std::size_t heap = SORVALEN_HEAP_IN_USE();
      if (heap > heap_before && heap - heap_before > heap_limit) std::abort();
      switch (reader.step()) {
        case RequestReader::Step::NeedMore: {
          auto space = reader.space();
          if (space.empty()) std::abort();  // NeedMore always leaves room
          std::size_t n = 0;
          if (at < bytes.size()) {
            n = std::min({piece, space.size(), bytes.size() - at});
            std::memcpy(space.data(), bytes.data() + at, n);
            at += n;
          } else if (endless && endless_fed < kEndlessBytes) {
            for (; n < space.size() && n < piece && n < 65536; ++n) space[n] = tail[(endless_fed + n) % tail.size()];
            endless_fed += n;
          } else {
            more = false;  // the peer stopped sending
          }
          reader.commit(n);
          break;
        }
        case RequestReader::Step::Head: {
          const auto& head = reader.head();
          if (head.version != 10 && head.version != 11) std::abort();
          reader.read_body();
          break;
        }
        case RequestReader::Step::Done: {
          HttpRequest request = reader.take();
          if (request.body.size() > kMaxBodyBytes) std::abort();
          break;
        }
        case RequestReader::Step::Refused: {
          const int status = reader.refusal().status;
          if (status != 400 && status != 413 && status != 431) std::abort();
          more = false;
          break;
        }
      }
    }
  }
  return 0;
}
