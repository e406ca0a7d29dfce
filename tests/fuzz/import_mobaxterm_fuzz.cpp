// MobaXterm decoding and reader on raw bytes (odd-length UTF-16, lone surrogates, every
// Windows-1252 byte). Beyond "no crash": valid UTF-8 and JSON out, no more candidates
// than lines, key authentication exactly when a key path was found, every key path one
// that validate_key_path accepts, and time linear in the input.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import_fuzz_support.hpp"

#include <algorithm>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_mobaxterm";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = decode_mobaxterm(bytes);
    CHECK(tarnowick::fuzz::is_utf8(text), "decoded text is UTF-8");
    const ReaderResult result = parse_mobaxterm(bytes);
    tarnowick::fuzz::check_reader_result(target, result);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    CHECK(result.candidates.size() <= lines, "at most one candidate per line");
    for (const auto& c : result.candidates) {
        CHECK(c.source_format == "MobaXterm", "source format");
        CHECK(c.key_path.has_value() == (c.auth_type == "key"), "key authentication has its path");
        if (c.key_path) CHECK(validate_key_path(*c.key_path) == c.key_path, "the key path is accepted");
    }
    tarnowick::fuzz::check_growth(target, bytes, [](std::string_view b) { (void)parse_mobaxterm(b); });
    return 0;
}
