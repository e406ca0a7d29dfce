/*
 * Compares the embedded UI files with the build folder on disk and checks the functions that turn
 * a request into a response. asset_path_for turns a request path into a key, find_asset turns a
 * key into a pointer or null, and decompress gives the bytes or an error. Only the first test
 * reads the build folder; the rest work on the embedded table and on literal strings.
 */
#include "shell/app_config.hpp"
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace tarnowick::shell;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(ShellAssets, EveryBuiltFileIsServedWithItsExactBytes) {
    fs::path dist = fs::path(TARNOWICK_SOURCE_DIR) / "dist";
    ASSERT_TRUE(fs::exists(dist / "index.html")) << "the UI build is missing";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Keys are relative to dist and use forward slashes, so dist/assets/x.js is looked up as
        // "assets/x.js".
        std::string key = fs::relative(entry.path(), dist).generic_string();
        const Asset* asset = find_asset(key);
        ASSERT_NE(asset, nullptr) << key;
        auto bytes = decompress(*asset);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        EXPECT_EQ(bytes.value(), read_file(entry.path())) << key;
        // Small or already packed files can grow under compression, so up to 63 bytes of growth
        // pass: a 10-byte file may take 73 bytes but not 74.
        EXPECT_LT(asset->compressed_size, asset->raw_size + 64) << key;
    }
    // The loop shows that each file on disk is embedded. Equal counts then rule out an embedded
    // entry with no file behind it.
    EXPECT_EQ(files, assets().size());
}

TEST(ShellAssets, UnknownPathsFindNothing) {
    // Keys are matched whole and by case. A folder name or a trailing slash does not lead to a
    // file.
    for (const char* path : {"", "missing.js", "INDEX.HTML", "assets", "index.html/"}) EXPECT_EQ(find_asset(path), nullptr) << path;
}

TEST(ShellAssets, DamagedDataIsAnErrorNotGarbage) {
    const Asset* index = find_asset("index.html");
    ASSERT_NE(index, nullptr);
    Asset shorter = *index;
    shorter.raw_size += 1;  // the stored stream decodes to fewer bytes than recorded
    EXPECT_EQ(decompress(shorter).error(), "the embedded file index.html is damaged");
    Asset truncated = *index;
    // Half the bytes end the stream early. Only the failure is checked here, not its text.
    truncated.compressed_size /= 2;
    EXPECT_FALSE(decompress(truncated).ok());
}

TEST(ShellAssets, RequestPathsMapToAssetPaths) {
    struct Case {
        const char* uri_path;
        const char* expected;
    };
    // The query and fragment are cut before the path is judged, so "/?x" becomes "/" and then
    // index.html. An empty result means refused: dot segments, empty segments, a trailing slash
    // and a backslash all end there, and find_asset has no entry for "".
    const Case cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html?x=1#top", "index.html"},
        {"/?x", "index.html"},
        {"/assets/index-1a2b.js", "assets/index-1a2b.js"},
        {"/assets/../index.html", ""},
        {"/../etc/passwd", ""},
        {"/assets/./x.js", ""},
        {"/assets//x.js", ""},
        {"/assets/", ""},
        {"/assets\\x.js", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_path_for(c.uri_path), c.expected) << c.uri_path;
}

TEST(ShellAssets, ContentTypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The last extension decides and its case is ignored. A dot in a folder name is no extension,
    // so "assets.d/noext" gets the fallback type.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/index-1.js", "text/javascript; charset=utf-8"},
        {"assets/editor.worker-2.js", "text/javascript; charset=utf-8"},
        {"assets/index-3.css", "text/css; charset=utf-8"},
        {"assets/dm-sans.woff2", "font/woff2"},
        {"assets/codicon.ttf", "font/ttf"},
        {"assets/icon.SVG", "image/svg+xml"},
        {"assets/logo.png", "image/png"},
        {"assets/data.bin", "application/octet-stream"},
        {"assets.d/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

TEST(ShellAssets, PolicyIsTheFixedOneInDirectiveOrder) {
    EXPECT_EQ(content_security_policy,
              "default-src 'self' asset: https://asset.tarnowick.invalid; script-src 'self'; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data: asset: https://asset.tarnowick.invalid; "
              "connect-src ipc: http://ipc.tarnowick.invalid; img-src 'self' asset: https://asset.tarnowick.invalid data:");
}
