// The page's argument text of a command, read as the command bodies read it:
// every accessor over the keys that commands use.
#include "app/commands/args.h"
#include "fuzz_support.h"

using namespace sorvalen;
using namespace sorvalen::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  Args args = Args::parse("fuzz_command", fuzz::as_text(data, size));
  for (std::string_view key : {"id", "title", "enabled", "olderThanDays", "segments", "a", ""}) {
    (void)args.string(key);
    (void)args.boolean(key);
    (void)args.optional_string(key);
    (void)args.optional_u64(key);
    (void)args.decode(key, json::as_any);
    (void)args.decode(key, json::as_f64);
  }
  return 0;
}
