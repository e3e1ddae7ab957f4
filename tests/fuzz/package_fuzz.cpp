// Meeting packages (.sorv files from the user or another machine) through
// the reader's own entry point: a checked package or one of its errors.
#include <cstdlib>

#include "base/paths.h"
#include "fuzz_support.h"
#include "store/package.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::scratch_home() / "input.sorv";
  fuzz::put_bytes(file, data, size);
  auto package = package::read(file);
  if (package && !paths::is_session_id(package->record.id)) std::abort();
  return 0;
}
