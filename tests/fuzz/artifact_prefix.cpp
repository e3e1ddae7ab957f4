// Every harness keeps what it finds in its build folder: libFuzzer writes a
// crashing, leaking or slow input to the current folder unless told where, so
// a harness run by hand from a checkout would leave it among the sources. The
// prefix given here (SORVALEN_FUZZ_FINDINGS, set by the build) goes before the
// command line's own flags, so an -artifact_prefix given there still wins.
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::string prefix;
  static std::vector<char*> args;
  const std::filesystem::path program((*argv)[0]);
  std::error_code ec;
  std::filesystem::create_directories(SORVALEN_FUZZ_FINDINGS, ec);
  prefix = "-artifact_prefix=" + (std::filesystem::path(SORVALEN_FUZZ_FINDINGS) / program.filename()).string() + "-";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, prefix.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}
