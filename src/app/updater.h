// Signed self-update: the update feed, the minisign signature check and the
// replacement of the running executable.
//
// Feed: GET {server}/v1/updates/linux-x86_64/latest.json answers
//   {"version": "1.2.3", "url": "https://…/sorvalen", "signature": "…"}
// where `signature` is the minisign signature file of the package (as text or
// base64-wrapped). Only a newer version than the running one is offered.
//
// The public key is a minisign public-key file wrapped in base64 (or its
// second line alone). Both signature forms are accepted: plain Ed25519 over
// the package ("Ed") and Ed25519 over its BLAKE2b-512 digest ("ED"); the
// trusted comment's global signature must verify too, and the comment must
// name what the feed offers: "version:{version}" equal to the feed's version
// and "file:{name}" equal to the last path segment of its `url` (fields apart
// by tabs or blanks, e.g. "timestamp:1700000000\tfile:sorvalen-1.2.3\tversion:1.2.3").
//
// Downloads are asked uncompressed and stop as soon as they pass their limit.
// Installing refuses a version not newer than the running one, downloads the
// package into memory (at most kMaxPackageBytes), verifies it, writes it to a
// new file in the executable's folder with the executable's mode, syncs it and
// renames it over the executable. Any failure leaves the old executable in
// place. Addresses must be https, except plain http to the loopback interface
// (tests), the host read by the URL parser and user information refused.
//
// Threads: every function blocks on the network; call from a task, never the
// event loop. No shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/http.h"

namespace sorvalen::updater {

inline constexpr std::string_view kFeedPath = "/v1/updates/linux-x86_64/latest.json";
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;
// A package download fails after this long without a byte, however long it
// takes in all; the feed keeps the client's total time-out.
inline constexpr long kStallTimeoutS = 60;

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;
};

struct Settings {
  std::string server_url;              // without a final "/"
  std::string public_key;              // see above
  std::string current_version;         // the running version
  std::filesystem::path executable;    // what an install replaces
};

// The update server and key: the build settings. Builds made with
// SORVALEN_UPDATE_ENV_OVERRIDES (every build but a release one) also take
// SORVALEN_UPDATE_URL and SORVALEN_UPDATE_PUBKEY from the environment when set
// and not empty. The executable: this process's own file. Read on every call.
Settings default_settings();

// -1, 0 or 1; versions are dot-separated decimal numbers (a leading "v" and
// anything after "-" or "+" ignored). Fails on anything else.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

// Checks `data` against a minisign signature file and a public key (formats
// above); gives the verified trusted comment.
[[nodiscard]] Result<std::string> verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);

// The newer update the feed offers, or none.
[[nodiscard]] Result<std::optional<UpdateInfo>> check(const Settings& settings, base::http::Transport& transport);

// Downloads, verifies and puts the update in place of settings.executable.
[[nodiscard]] Status install(const Settings& settings, const UpdateInfo& update, base::http::Transport& transport);

// Replaces this process with `executable` run with exactly `args` (the first
// being the program's name; none given: the executable's path) and this
// process's environment, with the "NAME=value" entries of `set_env` in place
// of any of the same name. The new image gets standard input, output and
// error and the descriptors `keep_open` (the instance lock), nothing else.
// Returns only on failure.
[[nodiscard]] Status restart(const std::filesystem::path& executable, std::vector<std::string> args,
                             const std::vector<int>& keep_open = {}, const std::vector<std::string>& set_env = {});

// The children this process has (by /proc). At start, before it starts any,
// they are what a previous image left behind when `restart` replaced it: its
// web processes, which end once their connections close.
std::vector<pid_t> children();

// Waits for each of `pids` to end and reaps it, so that none stays a zombie
// for the life of the new image. Blocks; start-up runs it on a thread of its
// own. Waits by pid, so children started later stay their starters' to reap.
void reap(const std::vector<pid_t>& pids);

}  // namespace sorvalen::updater
