// Sorvalen's entry point: loads the configuration the way start-up does and exits.
#include "base/diag.h"
#include "base/paths.h"

int main(int, char**) {
  auto ok = sorvalen::paths::create_dirs(sorvalen::paths::data_dir());
  if (!ok) {
    sorvalen::diag::log("sorvalen", ok.error().full());
    return 1;
  }
  return 0;
}
