// config.yaml as the user may have edited it: converted to its JSON value or
// refused, and the converted value read the way start-up reads it.
#include "base/json.h"
#include "fuzz_support.h"
#include "store/config.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  auto value = config::yaml_to_json(fuzz::as_text(data, size));
  if (!value) return 0;
  (void)json::compact(*value);
  config::Config config(std::move(*value));
  (void)config.transcription_language();
  (void)config.get("audio", "input_device");
  (void)config.get("mcp", "port");
  return 0;
}
