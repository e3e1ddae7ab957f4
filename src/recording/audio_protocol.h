// The audio scheme: "sorvalen-audio://localhost/{id}/{channel}" serves a
// recorded channel to the pages, its MP3 playback copy when present, else its
// WAV file, one byte range per answer.
//
// An address may name the file it plays with the query "?file=mp3" or
// "?file=wav" (what audio_url hands out): only that file is served, and a
// file that has gone answers 404, so one address never yields the bytes of
// two files. Without it the MP3 is chosen before the WAV at each request.
//
// Request: the address's path, its "file" query value and its "range" header
// (names compared without regard to case); method, host and other headers
// are not looked at. The path
// must be exactly two pieces after its leading "/" characters (a doubled or
// trailing "/" gives 400); each piece is percent-decoded after that split, and
// the id must then be a session id (the store's rule) or the answer is 404.
//
// Ranges ("bytes=a-b", "bytes=a-", "bytes=-n"; white space around the numbers
// and one "+" allowed): a usable range gives 206 with that range, an unusable
// one (other unit, several ranges, suffix 0, start beyond the end, …) 206 with
// the whole file, no header 200 with the whole file. A 206 answer carries at
// most kMaxRangeBytes from its start: media players ask again from where an
// answer ended, so a seek never reads hundreds of megabytes at once. An empty
// file gives 416.
//
// Success headers, in this order: Content-Type ("audio/mpeg" for ".mp3",
// else "audio/wav"), Accept-Ranges "bytes", Content-Length, Content-Range
// "bytes {start}-{end}/{size}" (also on 200), Cache-Control "no-store". Error
// answers carry only Content-Type "text/plain; charset=utf-8" and a
// Portuguese text. The shell's answer carries Content-Type among its headers
// too (the page reads it there). Nothing is logged.
//
// Thread-safety: every function may be called from any thread; nothing is
// kept between requests and no lock is taken. The file is opened per request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace sorvalen::audio_protocol {

inline constexpr std::string_view kScheme = "sorvalen-audio";

// The most bytes one 206 answer carries.
inline constexpr std::uint64_t kMaxRangeBytes = 8 * 1024 * 1024;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The status with the single header Content-Type "text/plain; charset=utf-8"
// and the message as body.
Response text_response(int status, std::string_view message);

// Answers one request: `path` is the address's path ("/{id}/{channel}"),
// `range` the value of its "range" header when there is one, `file` the
// address's "file" query value when it has one.
Response serve_audio(std::string_view path, std::optional<std::string_view> range,
                     std::optional<std::string_view> file = std::nullopt);

// The part of serve_audio after the file was found: answers `range` from
// `file`, whose size was `total_size` when it was looked at (a file that has
// shrunk since gives 500 "leitura falhou").
Response serve_file(const std::filesystem::path& file, std::uint64_t total_size,
                    std::optional<std::string_view> range);

// The path of a scheme address ("/" when it has none; query and fragment left out).
std::string uri_path(std::string_view uri);
// The value of the address's "file" query key, when it has one.
std::optional<std::string> uri_file(std::string_view uri);

// The shell's scheme handler: answers at once, within the call.
void handle_request(platform::SchemeRequest request, std::function<void(platform::SchemeResponse)> respond);

// The address of a channel: "sorvalen-audio://localhost/{id}/{channel}" with
// both pieces percent-encoded (every byte outside A-Z a-z 0-9 - . _ ~),
// followed by "?file={file}" when a file kind ("mp3" or "wav") is given.
std::string audio_address(std::string_view id, std::string_view channel, std::string_view file = {});

}  // namespace sorvalen::audio_protocol
