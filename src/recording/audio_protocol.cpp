/*
 * Turns an audio address and an optional range header into a complete answer held in memory.
 * handle_request takes the range header and the "file" query value out of the request and passes
 * them to serve_audio, which resolves the two path pieces to a file and its size. serve_file then
 * settles the byte range, reads it through read_span and builds the headers. Failed lookups and
 * reads come back as ordinary text responses, so handle_request treats them like successes.
 * audio_address builds the addresses that this path takes apart again.
 */
#include "recording/audio_protocol.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <climits>
#include <new>

#include "base/paths.h"
#include "store/recordings.h"

namespace sorvalen::audio_protocol {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadPath = "path inválido (esperado /{id}/{channel})";
constexpr std::string_view kNotFound = "áudio não encontrado";
constexpr std::string_view kOutOfRange = "range fora dos limites";
constexpr std::string_view kOpenFailed = "falha ao abrir arquivo";
constexpr std::string_view kSeekFailed = "seek falhou";
constexpr std::string_view kReadFailed = "leitura falhou";
constexpr std::string_view kBuildFailed = "build response";

struct Span {
  int status;
  std::uint64_t start;
  std::uint64_t end;  // inclusive
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain unsigned decimal that fits 64 bits, with at most one leading "+".
std::optional<std::uint64_t> read_number(std::string_view s) {
  // from_chars takes no plus sign itself, so one is dropped here; a second one then fails the
  // parse.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both checks matter: ec reports a number too big for 64 bits, and the end pointer reports
  // trailing characters such as the ",5-9" of a second range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Accepts printable ASCII and tabs. decide_span treats a header with any other byte as if it had
// not been sent, giving 200 instead of 206.
bool usable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The range of one of the three forms, or nothing for any other value.
std::optional<Span> parse_range(std::string_view value, std::uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view left = trim(value.substr(0, dash));
  const std::string_view right = trim(value.substr(dash + 1));
  const std::uint64_t last = total == 0 ? 0 : total - 1;
  std::uint64_t start = 0;
  std::uint64_t end = last;
  if (!left.empty()) {
    auto a = read_number(left);
    if (!a) return std::nullopt;
    start = *a;
    if (!right.empty()) {
      auto b = read_number(right);
      if (!b) return std::nullopt;
      // An end past the file is cut to the last byte: with 1000 bytes, "990-5000" becomes 990 to
      // 999.
      end = std::min(*b, last);
    }
  } else {
    auto n = read_number(right);
    if (!n || *n == 0) return std::nullopt;
    // A suffix counts from the end: with 1000 bytes, "-200" starts at 800, and a suffix longer
    // than the file starts at 0 instead of wrapping below zero.
    start = *n > total ? 0 : total - *n;
  }
  // With 1000 bytes, "1000-" gives start 1000 and end 999 and is refused here, so decide_span
  // falls back to the whole file.
  if (start > end) return std::nullopt;
  return Span{206, start, end};
}

Span decide_span(std::optional<std::string_view> range, std::uint64_t total) {
  const std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!range || !usable_header_value(*range)) return Span{200, 0, last};
  if (auto span = parse_range(*range, total)) return *span;
  return Span{206, 0, last};
}

std::optional<std::string> percent_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out += piece[i];
      continue;
    }
    // Two characters must follow the percent sign; "%4" at the end of a piece makes the whole
    // piece invalid.
    if (i + 2 >= piece.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(piece.data() + i + 1, piece.data() + i + 3, value, 16);
    // from_chars stops at the first character that is no hex digit, so "%4g" is caught by the end
    // pointer, not by ec.
    if (ec != std::errc() || end != piece.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Reads exactly `length` bytes at `start`, or the failure's response.
Response read_span(const fs::path& file, std::uint64_t start, std::uint64_t length, std::string& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text_response(500, kOpenFailed);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // off_t is signed, so a larger start would turn negative in the cast.
  if (start > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return text_response(500, kSeekFailed);
  }
  out.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, having shrunk after its size was taken. The span was
    // promised in full, so this is a failure and not a short answer.
    if (n <= 0) return text_response(500, kReadFailed);
    done += static_cast<size_t>(n);
  }
  // Status 0 is no HTTP status; it tells serve_file that the read succeeded and `out` is filled.
  return Response{0, {}, {}};
}

}  // namespace

Response text_response(int status, std::string_view message) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(message)};
}

std::string uri_path(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  const size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(slash));
}

Response serve_file(const fs::path& file, std::uint64_t total_size, std::optional<std::string_view> range) {
  try {
    Span span = decide_span(range, total_size);
    // Also catches the empty file, for which decide_span gives 0 to 0 while the size is 0.
    if (span.start > span.end || span.end >= total_size) return text_response(416, kOutOfRange);
    // A 200 answer has to carry the whole file, so only 206 is capped: "bytes=0-" on a larger file
    // ends at byte 8388607, and Content-Range reports the shortened end.
    if (span.status == 206) span.end = std::min(span.end, span.start + kMaxRangeBytes - 1);

    std::string body;
    Response failed = read_span(file, span.start, span.end - span.start + 1, body);
    if (failed.status != 0) return failed;

    const std::string content_type = file.extension() == ".mp3" ? "audio/mpeg" : "audio/wav";
    Response response;
    response.status = span.status;
    response.headers = {
        {"Content-Type", content_type},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(body.size())},
        {"Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                              std::to_string(total_size)},
        {"Cache-Control", "no-store"},
    };
    response.body = std::move(body);
    return response;
  } catch (const std::bad_alloc&) {
    // The body is allocated at the length of the span, so running out of memory becomes an answer
    // instead of an exception in the shell's handler.
    return text_response(500, kBuildFailed);
  }
}

std::optional<std::string> uri_file(std::string_view uri) {
  const size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A value that cannot be decoded becomes "?", which is neither "mp3" nor "wav" and so ends in
    // 404. Returning nothing would let serve_audio choose the file itself.
    if (pair.starts_with("file=")) return percent_decode(pair.substr(5)).value_or(std::string("?"));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response serve_audio(std::string_view path, std::optional<std::string_view> range,
                     std::optional<std::string_view> file_kind) {
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) {
    return text_response(400, kBadPath);
  }
  // Decoded only after the split: an encoded "/" never adds a piece. The id
  // rule of the store then applies to what the pieces decode to.
  const auto id = percent_decode(path.substr(0, slash));
  const auto channel = percent_decode(path.substr(slash + 1));
  if (!id || !channel) return text_response(404, kNotFound);
  std::optional<fs::path> file;
  if (!file_kind) {
    file = session::channel_audio_path(*id, *channel);
  } else if ((*file_kind == "mp3" || *file_kind == "wav") && session::channel_audio_path(*id, *channel)) {
    // Only the file the address names, never the other one.
    file = paths::recordings_dir() / (*id + "_" + *channel + "." + std::string(*file_kind));
  }
  if (!file) return text_response(404, kNotFound);
  std::error_code ec;
  // Passing the error code keeps a missing file from throwing. The size taken here also bounds the
  // range and the read in serve_file.
  const std::uint64_t size = fs::file_size(*file, ec);  // follows links
  if (ec) return text_response(404, kNotFound);
  return serve_file(*file, size, range);
}

void handle_request(platform::SchemeRequest request, std::function<void(platform::SchemeResponse)> respond) {
  std::optional<std::string_view> range;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 5 && strncasecmp(name.c_str(), "range", 5) == 0) {
      // A view into `request`, which this call owns until it returns; the first matching header
      // wins.
      range = value;
      break;
    }
  }
  const std::optional<std::string> file = uri_file(request.uri);
  Response response = serve_audio(uri_path(request.uri), range, file);
  platform::SchemeResponse out;
  out.status = response.status;
  for (auto& [name, value] : response.headers) {
    // The shell sets the length from the body. The type goes in both the
    // shell's field and the headers: the page reads it from the headers.
    if (name == "Content-Type") out.content_type = value;
    // The pair is moved from here, so the type has to be copied before this.
    if (name != "Content-Length") out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(response.body);
  respond(std::move(out));
}

std::string audio_address(std::string_view id, std::string_view channel, std::string_view file) {
  auto encode = [](std::string_view piece) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 127 gives valid indexes into kHex: 0xC3 becomes "%C3".
    for (unsigned char c : piece) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string address = std::string(kScheme) + "://localhost/" + encode(id) + "/" + encode(channel);
  if (!file.empty()) address += "?file=" + encode(file);
  return address;
}

}  // namespace sorvalen::audio_protocol
