// The page's argument text of a command, read as the command bodies read it:
// every accessor over the keys that commands use. Text nested deeper than
// the strict reader allows fails every argument, as the strict reader would.
#include <cstdlib>

#include "app/commands/args.h"
#include "fuzz_support.h"

using namespace sorvalen;
using namespace sorvalen::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  const std::string_view text = fuzz::as_text(data, size);
  Args args = Args::parse("fuzz_command", text);
  for (std::string_view key : {"id", "title", "enabled", "olderThanDays", "segments", "a", ""}) {
    (void)args.string(key);
    (void)args.boolean(key);
    (void)args.optional_string(key);
    (void)args.optional_u64(key);
    (void)args.decode(key, json::as_f64);
  }
  auto strict = json::parse_strict(text, json::DuplicateKeys::KeepLast);
  if (!strict && strict.error().message() == "recursion limit exceeded" && args.decode("a", json::as_any))
    std::abort();
  return 0;
}
