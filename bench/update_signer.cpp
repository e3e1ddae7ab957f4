// Signs an update package with a fresh test key, as the updater's tests do, for
// bench/hostile_load.sh: update_signer <package file> <trusted comment>
// prints the public key (base64-wrapped, as the build setting holds it) on the
// first line, then the minisign signature file of the package.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "minisign_fixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <package file> <trusted comment>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[update_signer] cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const sorvalen::testing::SigningKey key;
  std::printf("%s\n%s", key.public_key().c_str(), key.signature(data, "ED", argv[2]).c_str());
  return 0;
}
