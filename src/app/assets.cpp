/*
 * Answers a page request in one pass: lookup turns the path into candidate keys, Table::find picks
 * the entry, and brotli_decompress and content_type_for fill in the Asset. The type comes from the
 * entry that answered, not from the path requested, so "/about" served by "/about.html" is
 * text/html. Nothing is cached: each successful lookup decompresses again into strings the caller
 * owns.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <array>

namespace sorvalen::assets {

const Entry* Table::find(std::string_view path) const {
  for (const Entry& e : m_entries) {
    // An entry with no compressed bytes counts as absent, so lookup moves on to its next
    // candidate.
    if (e.path == path && !e.brotli.empty()) return &e;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  size_t available_in = data.size();
  const uint8_t* next_in = data.data();
  std::array<uint8_t, 64 * 1024> buffer;
  // This starting value lets the loop run once. The whole input is supplied up front, so a request
  // for more input means a truncated stream and ends the loop as a failure.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream are refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<Asset> lookup(const Table& table, std::string_view request_path) {
  std::string key;
  if (request_path.empty()) {
    key = "/index.html";
  } else {
    std::string_view rest = request_path;
    if (rest.front() == '/') rest.remove_prefix(1);
    key = "/" + std::string(rest);
  }
  const Entry* found = nullptr;
  // The last candidate answers unknown paths with the index page, so a missing "/x.js" comes back
  // as HTML, not as nothing.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    found = table.find(candidate);
    if (found != nullptr) break;
  }
  if (found == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(found->brotli);
  if (!bytes) return std::nullopt;
  return Asset{std::string(found->path), std::string(content_type_for(found->path)), std::move(*bytes)};
}

}  // namespace sorvalen::assets
