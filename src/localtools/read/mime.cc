/*
 * Looks up a MIME type for a file extension in a fixed 24-entry table, lower-casing the extension
 * first so that ".PNG" and ".png" both match. PathExtension produces the extension that lookup
 * expects by scanning the path backward from its end.
 */
#include "localtools/read/mime.h"
#include "base/ascii.h"

#include <array>
#include <cctype>
#include <utility>

namespace kelvor::localtools::read {

namespace {

// Sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMimeTable = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
}};

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  std::string lower = base::LowerASCII(ext);
  // The scan is linear, so the lookup does not depend on the table's sort order; an extension
  // given without its leading dot never matches.
  for (const auto& [e, type] : kMimeTable) {
    if (e == lower) return std::string(type);
  }
  return "";
}

std::string PathExtension(std::string_view path) {
  // The backward scan stops at the first slash, so a dot in a directory name is ignored:
  // "a.d/file" gives "", "x/f.tar.gz" gives ".gz", and "f." gives ".".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace kelvor::localtools::read
