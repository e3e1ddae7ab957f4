// settings.local.json as found on disk, read through the start-up load that
// merges it over config.yaml; the merged value is then read and changed.
#include "base/paths.h"
#include "fuzz_support.h"
#include "store/config.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  fuzz::put_bytes(paths::settings_overlay_file(), data, size);
  auto config = config::load_at_start();
  (void)config->transcription_language();
  (void)config->get("account", "token");
  json::Value merged = config->snapshot();
  config::merge_json(merged, json::Value::parse(R"({"audio":{"capture_mic":false},"mcp":null})"));
  return 0;
}
