/*
 * Turns the path of a page request into the bytes and content type of a file linked into the
 * program. The steps chain: asset_path_for reduces the URI path to a table key, find_asset looks
 * that key up, decompress unpacks the entry found, and mime_type reads the type off the key's
 * extension. They share only the constant table, so nothing is cached and each decompress call
 * decodes anew.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarnowick::shell {

namespace detail {
// Defined by the generated asset index.
extern const Asset asset_table[];
extern const std::size_t asset_count;
}  // namespace detail

std::span<const Asset> assets() { return {detail::asset_table, detail::asset_count}; }

// Binary search, so the table must be in string_view's byte order. The result points into the
// table; nullptr means no such key.
const Asset* find_asset(std::string_view path) {
    auto table = assets();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

std::string asset_path_for(std::string_view uri_path) {
    auto cut = uri_path.find_first_of("?#");
    if (cut != std::string_view::npos) uri_path = uri_path.substr(0, cut);
    while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
    if (uri_path.empty()) return "index.html";
    // Keys are plain relative paths; anything with a dot segment or a backslash is none.
    std::string_view rest = uri_path;
    // Checks one segment per turn: "a//b" and "a/../b" give an empty result.
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return {};
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        // A trailing slash, as in "assets/", leaves no segment to check, and the loop would
        // otherwise end as if the path were good.
        if (rest.empty()) return {};
    }
    if (uri_path.find('\\') != std::string_view::npos) return {};
    return std::string(uri_path);
}

Result<std::string> decompress(const Asset& asset) {
    std::string out(asset.raw_size, '\0');
    std::size_t decoded = out.size();
    // `decoded` goes in as the room in `out` and comes back as the bytes written. Longer data
    // fails for lack of room; shorter data succeeds, so the size is compared too.
    auto status = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.raw_size)
        return errf("the embedded file {} is damaged", asset.path);
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // The dot must follow the last slash: "v1.2/readme" has no extension. Only the last one
    // counts, so "index.js.map" is looked up as ".map".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(path.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [suffix, type] : types)
            if (suffix == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace tarnowick::shell
