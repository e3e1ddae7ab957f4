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
// trusted comment's global signature must verify too.
//
// Installing downloads the package into memory (at most kMaxPackageBytes),
// verifies it, writes it to a new file in the executable's folder with the
// executable's mode, syncs it and renames it over the executable. Any failure
// leaves the old executable in place. Addresses must be https, except on the
// loopback interface (tests).
//
// Threads: every function blocks on the network; call from a task, never the
// event loop. No shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace sorvalen::updater {

inline constexpr std::string_view kFeedPath = "/v1/updates/linux-x86_64/latest.json";
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;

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

// The update server: SORVALEN_UPDATE_URL when set and not empty, else the
// build setting. The key: SORVALEN_UPDATE_PUBKEY likewise. The executable:
// this process's own file. Read on every call.
Settings default_settings();

// -1, 0 or 1; versions are dot-separated decimal numbers (a leading "v" and
// anything after "-" or "+" ignored). Fails on anything else.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

// Checks `data` against a minisign signature file and a public key (formats above).
[[nodiscard]] Status verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);

// The newer update the feed offers, or none.
[[nodiscard]] Result<std::optional<UpdateInfo>> check(const Settings& settings, base::http::Transport& transport);

// Downloads, verifies and puts the update in place of settings.executable.
[[nodiscard]] Status install(const Settings& settings, const UpdateInfo& update, base::http::Transport& transport);

// Replaces this process with `executable`, keeping the arguments. Returns
// only on failure.
[[nodiscard]] Status restart(const std::filesystem::path& executable);

}  // namespace sorvalen::updater
