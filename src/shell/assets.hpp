#pragma once
// The web UI's files, Brotli-compressed at build time and linked into the program.
// Pure: no GTK or WebKit, so a unit test links it alone.

#include "runtime/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnowick::shell {

struct Asset {
    std::string_view path;  // relative to dist/, e.g. "index.html", "assets/index-1a2b.js"
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t raw_size;
};

// Sorted by path.
std::span<const Asset> assets();
const Asset* find_asset(std::string_view path);

// Maps the path of a request URI to an asset path: the leading '/' goes, "/" and ""
// become "index.html", query and fragment are ignored. Empty for a path that leaves the
// root ("..") or is not a plain relative path.
std::string asset_path_for(std::string_view uri_path);

// The file's bytes; an error when the stored data does not decode to its recorded size.
Result<std::string> decompress(const Asset& asset);

// Content type by extension; module scripts need exactly text/javascript.
std::string_view mime_type(std::string_view path);

}  // namespace tarnowick::shell
