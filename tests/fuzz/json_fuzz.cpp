// The strict JSON reader: any text either parses or fails with an error, and
// what parses writes out (pretty and compact) as text that reads back equal.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_support.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (auto mode : {json::DuplicateKeys::Refuse, json::DuplicateKeys::KeepLast}) {
    auto parsed = json::parse_strict(text, mode);
    if (!parsed) {
      if (parsed.error().full().empty()) std::abort();
      continue;
    }
    (void)json::describe(*parsed);
    // NaN never comes out of a parse, so equality is exact.
    for (const std::string& written : {json::pretty(*parsed), json::compact(*parsed)}) {
      auto again = json::parse_strict(written);
      if (!again || *again != *parsed) std::abort();
    }
  }
  return 0;
}
