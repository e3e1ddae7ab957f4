// The tools' `arguments` objects: every parameter decoder over one value,
// then the tool call itself over a small library (tests/fuzz/fuzz_library.h).
// Arguments are valid JSON, so whatever a tool answers is valid UTF-8.
#include <cstdlib>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_library.h"
#include "fuzz_support.h"
#include "mcp/params.h"
#include "mcp/status.h"
#include "mcp/tools.h"

using namespace sorvalen;
using namespace sorvalen::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  if (size == 0) return 0;
  auto parsed = json::parse_strict(fuzz::as_text(data + 1, size - 1));
  if (!parsed) return 0;
  const json::Value* args = &*parsed;
  (void)decode_list_meetings(args);
  (void)decode_get_meetings(args);
  (void)decode_get_transcript(args);
  (void)decode_search_meetings(args);
  (void)decode_search_transcripts(args);
  (void)decode_query_meetings(args);
  (void)decode_meeting_id(args);
  (void)decode_update_private_notes(args);
  (void)decode_rename_meeting(args);
  (void)decode_rename_speaker(args);
  (void)decode_create_folder(args);
  (void)decode_update_folder(args);
  (void)decode_folder_id(args);
  (void)decode_folder_meeting(args);

  // Byte 0 picks the tool that gets the arguments.
  static const json::Value tools = json::to_generic(McpTools::list_tools())["tools"];
  if (tools.empty()) return 0;
  const std::string name = tools[data[0] % tools.size()]["name"].get<std::string>();
  static const McpTools handler(AppHandle{std::make_shared<McpStatusCell>(true, 0)});
  fuzz::reset_library();
  auto result = handler.call(name, args);
  if (result && !unicode::is_valid_utf8(result->text)) std::abort();
  if (!result && !unicode::is_valid_utf8(result.error().message)) std::abort();
  return 0;
}
