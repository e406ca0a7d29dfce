// Format detection and the key-path check on arbitrary bytes; the first byte picks the file
// name. Beyond "no crash": detection only ever confirms the kind the name gives, and a key
// path that passes holds no control character and is not relative. The readers have
// targets of their own.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/text.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <string>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_text";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<const char*, 6> names{"a.ini", "a.xml", "a.conf", "config", "a.csv", "a.bin"};
    const char* name = names[data[0] % names.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto detected = detect_format(name, bytes);
    CHECK(!detected || detected == format_from_name(name), "detection confirms the name's kind");

    const std::string text = decode_utf8(bytes);
    Lines lines(text);
    while (auto line = lines.next()) {
        const auto path = validate_key_path(*line);
        if (!path) continue;
        CHECK(!path->empty() && trim(*path) == *path, "an accepted key path is trimmed");
        CHECK(!has_control_character(*path), "no control character in an accepted key path");
        CHECK(path->front() == '/' || path->front() == '~' || path->front() == '\\' || (*path)[1] == ':',
              "an accepted key path is not relative");
    }
    return 0;
}
