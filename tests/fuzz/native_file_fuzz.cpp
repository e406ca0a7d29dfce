// The export file's reader on any text, as a hand-edited or hostile .tarnowick file may
// be. Beyond "no crash":
// - a file it accepts, written again by our writer, reads back as the same file;
// - every key-file name it carries sanitises to a safe name: not empty, at most the name
//   limit, no leading ".", nothing but ASCII letters, digits, ".", "-" and "_";
// - a session id taken as UUID-shaped has the UUID form;
// - the private-key test answers without reading past the text.

#include "fuzz_support.hpp"
#include "import/native_file.hpp"

#include <string>
#include <string_view>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "native_file";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool safe_name(const std::string& name) {
    if (name.empty() || name.size() > max_key_file_name_bytes || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)looks_like_private_key(text);
    CHECK(safe_name(sanitize_key_file_name(text)), "the raw input sanitises to a safe name");

    auto file = read_export_file(text);
    if (!file) return 0;
    for (const auto& [id, key] : file->data.keys) CHECK(safe_name(sanitize_key_file_name(key.file_name)), "safe name");
    for (const auto& session : file->data.sessions) {
        if (!is_uuid_shaped(session.id)) continue;
        CHECK(session.id.size() == 36 && session.id[8] == '-' && session.id[23] == '-', "UUID form");
    }

    auto written = write_export_file(*file);
    CHECK(written.ok(), "an accepted file can be written");
    auto again = read_export_file(*written);
    CHECK(again.ok(), "a written file reads");
    CHECK(*again == *file, "a written file reads back the same");
    return 0;
}
