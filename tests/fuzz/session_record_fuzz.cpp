// Stored session files: the record (text form), and the segment list and
// participants that share its reading rules. A record that reads writes back
// to a file that reads as the same record, and the reader for listing
// gives the same outcome as the full one.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_support.h"
#include "store/session.h"
#include "store/transcript.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // The reader for listing agrees with the full one on every input.
  const auto full = session::SessionRecord::deserialize(text);
  const auto fast = session::SessionRecord::read_fast(text);
  if (full.has_value() != fast.has_value() || (fast && !(*fast == *full))) std::abort();
  if (auto record = session::SessionRecord::deserialize(text)) {
    auto again = session::SessionRecord::deserialize(record->to_pretty_json());
    if (!again || !(*again == *record)) std::abort();
    (void)record->serialize();
    (void)record->to_value();
  }
  auto value = json::parse_strict(text);
  if (!value) return 0;
  (void)session::SessionRecord::from_value(*value);
  if (auto segments = session::Segment::list_from_value(*value)) {
    (void)session::transcript_text(*segments);
    (void)session::Segment::write_pretty_list(*segments);
  }
  if (auto participants = session::Participants::from_value(*value)) (void)participants->serialize();
  return 0;
}
