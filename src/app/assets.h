// The front-end's files embedded in the program, compressed with Brotli when
// the program is built and decompressed when a web view asks for one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvalen::assets {

struct Entry {
  std::string_view path;                   // begins with "/", e.g. "/assets/index-x.js"
  std::span<const unsigned char> brotli;   // the file compressed with Brotli
};

// A table of embedded files, generated at build time (tools/embed_assets.cpp).
class Table {
 public:
  Table(const Entry* entries, std::size_t count) : m_entries(entries, count) {}
  const Entry* find(std::string_view path) const;
  std::size_t size() const { return m_entries.size(); }

 private:
  std::span<const Entry> m_entries;
};

struct Asset {
  std::string path;          // the table path that answered
  std::string content_type;  // e.g. "text/html"
  std::string bytes;         // decompressed contents
};

// Resolves a request path as a page resource: an empty path is the index page;
// otherwise one leading "/" is removed and the key made to begin with "/", then
// the key, the key + ".html", the key + "/index.html" and "/index.html" are
// tried in turn. Nothing when none exists or decompression fails.
std::optional<Asset> lookup(const Table& table, std::string_view request_path);

// The content type named by a path's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// Decompresses a Brotli stream; nothing when it is not valid.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

// The front-end of this build (generated; linked into the executable only).
const Table& embedded_ui();

}  // namespace sorvalen::assets
