// The character-set decoders. Beyond "no crash": every output is valid UTF-8; UTF-8
// decoding leaves valid text unchanged and changes every invalid one; Windows-1252 gives
// one character per byte; UTF-16 at most one per two bytes (rounded up).

#include "import/charset.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tarnowick::import;
using tarnowick::fuzz::is_utf8;
using tarnowick::fuzz::utf8_length;

constexpr const char* target = "import_charset";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string utf8 = decode_utf8(bytes);
    CHECK(is_utf8(utf8), "UTF-8 decoding gives UTF-8");
    CHECK((utf8 == bytes) == is_utf8(bytes), "valid text unchanged, invalid text changed");
    for (const std::string& out : {decode_utf16le(bytes), decode_utf16be(bytes)}) {
        CHECK(is_utf8(out), "UTF-16 decoding gives UTF-8");
        CHECK(utf8_length(out) <= (size + 1) / 2, "at most one character per UTF-16 unit");
    }
    const std::string cp1252 = decode_windows_1252(bytes);
    CHECK(is_utf8(cp1252), "Windows-1252 decoding gives UTF-8");
    CHECK(utf8_length(cp1252) == size, "one character per Windows-1252 byte");
    CHECK(is_utf8(decode_mobaxterm(bytes)), "MobaXterm decoding gives UTF-8");
    return 0;
}
