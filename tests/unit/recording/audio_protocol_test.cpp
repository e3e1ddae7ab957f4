/*
 * Runs recorded-audio requests against real files in a temporary home and checks status, headers
 * and body bytes. The fixture writes files with a known byte pattern and can rebuild the expected
 * slice of it, so a body cut at the wrong offset shows. Tests enter at three depths: serve_file
 * with a size given by the caller, serve_audio with a path that must first be resolved to a file,
 * and handle_request with a full address and a reply callback. Address building and parsing are
 * checked beside them, since a built address has to lead back to the same file.
 */
#include "recording/audio_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/paths.h"
#include "support/temp_home.h"

namespace sorvalen::audio_protocol {
namespace {

namespace fs = std::filesystem;

// Used both as the id piece of a request path and as the start of the file names, which have the
// form id_channel.extension.
constexpr const char* kId = "20260314-093005";
constexpr std::uint64_t kMiB = 1024 * 1024;

// Matches the name exactly, case included, and copies the value out. An absent header gives
// nullopt, which compares unequal to an expected string, so the check fails without reading
// anything invalid.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Byte i of a test file.
char byte_at(std::uint64_t i) { return static_cast<char>(i % 251); }

class AudioProtocolTest : public sorvalen::testing::HomeTest {
 protected:
  // Creates the folder on demand, so a test can ask for it before or after writing files; an
  // existing folder is left as it is.
  fs::path recordings() {
    fs::create_directories(paths::recordings_dir());
    return paths::recordings_dir();
  }
  // A file of `size` bytes; above 1 MiB it is sparse (zeros after the first MiB).
  fs::path make_file(const std::string& name, std::uint64_t size) {
    const fs::path path = recordings() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes at most 1 MiB of pattern, which keeps the 20 MiB cases cheap. The pattern repeats
    // after 251 bytes, so slices taken a few bytes apart differ.
    for (std::uint64_t i = 0; i < std::min(size, kMiB); ++i) out.put(byte_at(i));
    // Closing flushes the stream, so the resize below works on a file that already holds the whole
    // pattern.
    out.close();
    // Extends the file with zeros when size is above 1 MiB; for smaller sizes the length is
    // already right and nothing changes.
    fs::resize_file(path, size);
    return path;
  }
  // Both ends are inclusive, as in an HTTP range: 10 to 19 gives ten bytes. The switch to zeros at
  // 1 MiB has to match make_file.
  static std::string expected_body(std::uint64_t start, std::uint64_t end) {
    std::string s;
    for (std::uint64_t i = start; i <= end; ++i) s += i < kMiB ? byte_at(i) : '\0';
    return s;
  }
};

TEST_F(AudioProtocolTest, RangeTable) {
  struct Case {
    // No value means the request had no Range header, which gives 200. An empty string is a header
    // that is present but unusable, which gives 206 with the file from its start.
    std::optional<std::string> range;
    std::uint64_t size;
    int status;
    std::uint64_t start, end;  // of a 200 or 206 answer
  };
  // Large enough to show both limits of an open range: from 10 MiB the 8 MiB cap ends the answer
  // at 18 MiB - 1, while from 15 MiB the file ends first, at 20 MiB - 1.
  const std::uint64_t big = 20 * kMiB;
  // A suffix longer than the file is clamped: the last 5000 of 1000 bytes start at 0. A start past
  // the end, as in 2000-, falls back to the file from byte 0 and is not a 416. The cap belongs to
  // 206 answers only: the 9 MiB file asked for without a range comes whole.
  const Case cases[] = {
      // The documented examples on a 1,000-byte file.
      {std::nullopt, 1000, 200, 0, 999},
      {"bytes=0-1", 1000, 206, 0, 1},
      {"bytes=500-", 1000, 206, 500, 999},
      {"bytes=-100", 1000, 206, 900, 999},
      {"bytes=-5000", 1000, 206, 0, 999},
      {"bytes=900-5000", 1000, 206, 900, 999},
      {"bytes=2000-", 1000, 206, 0, 999},
      {"items=0-10", 1000, 206, 0, 999},
      {"bytes=0-1,4-5", 1000, 206, 0, 999},
      {"bytes=-0", 1000, 206, 0, 999},
      // Other unusable values give the whole file with 206.
      {"", 1000, 206, 0, 999},
      {"Bytes=0-1", 1000, 206, 0, 999},
      {"bytes=10", 1000, 206, 0, 999},
      {"bytes=-", 1000, 206, 0, 999},
      {"bytes=5-3", 1000, 206, 0, 999},
      {"bytes=++10-20", 1000, 206, 0, 999},
      {"bytes=0x10-", 1000, 206, 0, 999},
      {"bytes=18446744073709551616-", 1000, 206, 0, 999},
      // White space, a tab and one "+" are accepted around the numbers.
      {"bytes= 10 - 20 ", 1000, 206, 10, 20},
      {"bytes=\t+10-+20", 1000, 206, 10, 20},
      {"bytes=999-999", 1000, 206, 999, 999},
      // A byte outside visible ASCII counts as no range at all.
      {"bytes=0-1\x01", 1000, 200, 0, 999},
      {"bytes=0-1\xC3\xA9", 1000, 200, 0, 999},
      // One 206 answer carries at most 8 MiB from its start.
      {"bytes=0-", big, 206, 0, 8 * kMiB - 1},
      {"bytes=10485760-", big, 206, 10 * kMiB, 18 * kMiB - 1},
      {"bytes=15728640-", big, 206, 15 * kMiB, big - 1},
      {"bytes=-100", big, 206, big - 100, big - 1},
      {"items=0-10", big, 206, 0, 8 * kMiB - 1},
      {"bytes=1-1", big, 206, 1, 1},
      {std::nullopt, 9 * kMiB, 200, 0, 9 * kMiB - 1},
      // An empty file: 416 for every request.
      {std::nullopt, 0, 416, 0, 0},
      {"bytes=0-0", 0, 416, 0, 0},
      {"bytes=-5", 0, 416, 0, 0},
      {"items=1", 0, 416, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("<none>") + " on " + std::to_string(c.size));
    // The same file is rewritten for each row. It is truncated first, so the size of the previous
    // row leaves no trace.
    make_file(std::string(kId) + "_voce.wav", c.size);
    const Response r = serve_audio(std::string("/") + kId + "/voce", c.range);
    ASSERT_EQ(r.status, c.status);
    // Start and end mean nothing in these rows: 0 and 0 would read as a one-byte body, so the
    // range checks below are skipped.
    if (c.status == 416) {
      EXPECT_EQ(r.body, "range fora dos limites");
      EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/plain; charset=utf-8"}}));
      continue;
    }
    const std::string content_range =
        "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(c.size);
    // The complete header set is compared, so an extra header fails as well as a missing one.
    // Content-Range is expected on 200 answers too.
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "audio/wav"},
                                              {"Accept-Ranges", "bytes"},
                                              {"Content-Length", std::to_string(c.end - c.start + 1)},
                                              {"Content-Range", content_range},
                                              {"Cache-Control", "no-store"}}));
    ASSERT_EQ(r.body.size(), c.end - c.start + 1);
    // A failing EXPECT_EQ would print both bodies, which can be megabytes of binary; this form
    // reports only that they differ.
    EXPECT_TRUE(r.body == expected_body(c.start, c.end));
  }
}

TEST_F(AudioProtocolTest, PlaybackCopyBeforeWav) {
  make_file(std::string(kId) + "_outros.wav", 1000);
  EXPECT_EQ(header(serve_audio(std::string("/") + kId + "/outros", std::nullopt), "Content-Type"), "audio/wav");
  // The sizes differ on purpose, 300 against 1000, so the total in Content-Range tells which file
  // was read, independently of the content type.
  make_file(std::string(kId) + "_outros.mp3", 300);
  const Response r = serve_audio(std::string("/") + kId + "/outros", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "audio/mpeg");
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-299/300");
  // Only a lower-case ".mp3" extension is MP3.
  EXPECT_EQ(header(serve_file(make_file("x.MP3", 10), 10, std::nullopt), "Content-Type"), "audio/wav");
}

TEST_F(AudioProtocolTest, PathsAndIds) {
  make_file(std::string(kId) + "_voce.wav", 10);
  fs::create_directories(home.data());
  // The name fits the row "/..%2Fx/voce", whose id decodes to ../x. The temporary stream is closed
  // at the end of the statement, so the file is complete before the requests.
  std::ofstream(home.data() / "x_voce.wav") << "outside the recordings folder";
  struct Case {
    std::string path;
    int status;
  };
  const std::string id = kId;
  // 400 is for a path that does not split into exactly two non-empty pieces; 404 is for a
  // well-formed path that leads to no servable file. Splitting comes before decoding, so "voce%2F"
  // is still one piece and gives 404, while "voce/" adds an empty piece and gives 400. Broken
  // escapes such as "%zz" are 404 as well.
  const Case cases[] = {
      {"/" + id + "/voce", 200},
      {"//" + id + "/voce", 200},  // leading "/" characters are dropped
      {"/2026031%34-093005/vo%63e", 200},  // pieces are percent-decoded
      {"", 400},
      {"/", 400},
      {"/" + id, 400},
      {"/" + id + "/voce/", 400},
      {"/" + id + "//voce", 400},
      {"/" + id + "/voce/extra", 400},
      {"/" + id + "/mix", 404},
      {"/" + id + "/Voce", 404},
      {"/" + id + "/voce%2F", 404},
      {"/../voce", 404},
      {"/..%2Fx/voce", 404},
      {"/%2E%2E/voce", 404},
      {"/a%2Fb/voce", 404},
      {"/" + id + "%00/voce", 404},
      {"/" + id + "%/voce", 404},
      {"/" + id + "%4/voce", 404},
      {"/" + id + "%zz/voce", 404},
      {"/20260314-093006/voce", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = serve_audio(c.path, std::nullopt);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "path inválido (esperado /{id}/{channel})");
    }
    if (c.status == 404) {
      // An unknown id, an unknown channel and a broken escape share one body and one header, so
      // the answer does not tell them apart.
      EXPECT_EQ(r.body, "áudio não encontrado");
      EXPECT_EQ(r.headers.size(), 1u);
    }
  }
}

TEST_F(AudioProtocolTest, FileThatChangedAfterItsSizeWasRead) {
  // The file has 600 bytes while the calls below claim 1000. The range 500- therefore resolves to
  // 500–999, of which only 100 bytes can be read, and the short read becomes a 500 instead of a
  // truncated body.
  const fs::path file = make_file("shrunk.wav", 600);
  EXPECT_EQ(serve_file(file, 1000, "bytes=500-").body, "leitura falhou");
  EXPECT_EQ(serve_file(file, 1000, "bytes=500-").status, 500);
  EXPECT_EQ(serve_file(file, 1000, std::nullopt).status, 500);
  EXPECT_EQ(serve_file(file, 1000, "bytes=0-99").status, 206);  // the bytes asked for are still there
  const Response gone = serve_file(recordings() / "gone.wav", 1000, std::nullopt);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "falha ao abrir arquivo");
}

TEST_F(AudioProtocolTest, AddressesRoundTripThroughTheHandler) {
  EXPECT_EQ(audio_address(kId, "voce"), "sorvalen-audio://localhost/20260314-093005/voce");
  // The reserved characters are escaped, "/" included, so the id remains a single piece when the
  // handler splits the path.
  EXPECT_EQ(audio_address("a#b?c%d/e f", "voce"), "sorvalen-audio://localhost/a%23b%3Fc%25d%2Fe%20f/voce");
  EXPECT_EQ(uri_path("sorvalen-audio://localhost/a/b?x=1#y"), "/a/b");
  EXPECT_EQ(uri_path("sorvalen-audio://localhost"), "/");
  // The query starts before any slash here, so the slashes after "?" do not form a path.
  EXPECT_EQ(uri_path("sorvalen-audio://localhost?/a/b"), "/");

  make_file(std::string(kId) + "_voce.wav", 1000);
  // The callback writes to a local variable, which works only because the answer arrives before
  // handle_request returns. The check inside it catches a second answer.
  auto request = [](const std::string& uri, std::vector<std::pair<std::string, std::string>> headers) {
    std::optional<platform::SchemeResponse> got;
    handle_request(platform::SchemeRequest{uri, "GET", std::move(headers)}, [&](platform::SchemeResponse r) {
      EXPECT_FALSE(got.has_value());
      got = std::move(r);
    });
    EXPECT_TRUE(got.has_value()) << "answered within the call";
    return got.value_or(platform::SchemeResponse{});
  };
  // The header name is in capitals to show that Range is found whatever its case.
  const auto ok = request(audio_address(kId, "voce"), {{"Accept", "*/*"}, {"RANGE", "bytes=10-19"}});
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.content_type, "audio/wav");
  // Content-Length, which serve_audio includes, is absent from the scheme response; the content
  // type appears both as a field and as a header.
  EXPECT_EQ(ok.headers, (decltype(ok.headers){{"Content-Type", "audio/wav"},
                                              {"Accept-Ranges", "bytes"},
                                              {"Content-Range", "bytes 10-19/1000"},
                                              {"Cache-Control", "no-store"}}));
  EXPECT_EQ(ok.body, expected_body(10, 19));
  // An encoded "/" stays inside its piece: not found rather than a bad path.
  const auto hostile = request(audio_address("../" + std::string(kId), "voce"), {});
  EXPECT_EQ(hostile.status, 404);
  EXPECT_EQ(hostile.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(hostile.headers, (decltype(hostile.headers){{"Content-Type", "text/plain; charset=utf-8"}}));
}

TEST_F(AudioProtocolTest, AnAddressServesOnlyTheFileItNamed) {
  EXPECT_EQ(audio_address(kId, "voce", "wav"), "sorvalen-audio://localhost/20260314-093005/voce?file=wav");
  EXPECT_EQ(uri_file("sorvalen-audio://localhost/a/b?x=1&file=mp3#y"), "mp3");
  EXPECT_EQ(uri_file("sorvalen-audio://localhost/a/b?x=1"), std::nullopt);

  // The player got the WAV's address; the playback copy appears while it plays.
  make_file(std::string(kId) + "_voce.wav", 1000);
  const std::string path = std::string("/") + kId + "/voce";
  // Bytes 44–53 exist in the 1000-byte WAV and in the 300-byte MP3, so a switch between them would
  // still succeed. The total in Content-Range gives it away.
  Response first = serve_audio(path, "bytes=44-53", "wav");
  EXPECT_EQ(header(first, "Content-Range"), "bytes 44-53/1000");
  make_file(std::string(kId) + "_voce.mp3", 300);
  Response later = serve_audio(path, "bytes=44-53", "wav");
  EXPECT_EQ(header(later, "Content-Range"), "bytes 44-53/1000");
  EXPECT_EQ(header(later, "Content-Type"), "audio/wav");
  EXPECT_EQ(later.body, first.body);

  // An address whose file has gone answers 404, never the other file's bytes.
  fs::remove(recordings() / (std::string(kId) + "_voce.wav"));
  EXPECT_EQ(serve_audio(path, std::nullopt, "wav").status, 404);
  EXPECT_EQ(header(serve_audio(path, std::nullopt, "mp3"), "Content-Type"), "audio/mpeg");
  // Only the two kinds, and only the two channels.
  EXPECT_EQ(serve_audio(path, std::nullopt, "peaks").status, 404);
  EXPECT_EQ(serve_audio(path, std::nullopt, "../x").status, 404);
  EXPECT_EQ(serve_audio(std::string("/") + kId + "/mix", std::nullopt, "mp3").status, 404);
}

}  // namespace
}  // namespace sorvalen::audio_protocol
