// The quick look that lets a search skip a file must never skip one that
// matches: for any keywords (the first line) and bytes (the rest), whenever a
// segment text of the bytes read as a transcript, or the bytes as plain
// text, match a keyword group, the quick look must let them through, with or
// without room after them for the sixteen-at-a-time path.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_support.h"
#include "mcp/search.h"
#include "store/transcript.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::vector<std::string> keywords;
  std::string_view line = input.substr(0, line_end);
  for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
    keywords.emplace_back(line.substr(0, tab));
  keywords.emplace_back(line);
  const auto groups = mcp::tools::keyword_groups(keywords);
  if (groups.empty()) return 0;
  const std::string raw(input.substr(line_end + 1));
  const std::string padded = raw + std::string(40, '\n');

  bool matches = mcp::tools::score(groups, mcp::tools::fold_text(raw)) > 0;
  if (auto value = json::parse_strict(raw)) {
    if (auto segments = session::Segment::list_from_value(*value)) {
      for (const auto& s : *segments) matches = matches || mcp::tools::score(groups, mcp::tools::fold_text(s.text)) > 0;
    }
  }
  if (!matches) return 0;
  const mcp::tools::RawPrefilter prefilter(groups);
  if (!prefilter.may_match(raw) || !prefilter.may_match(padded)) std::abort();
  return 0;
}
