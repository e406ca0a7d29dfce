// The SecureCRT reader on arbitrary text, decoded as import_preview hands it over. Beyond
// "no crash": everything it returns is valid UTF-8 and JSON, every candidate has a host
// and its folders come from keys below "Sessions" (so no deeper than the depth limit
// allows), and time grows linearly with the input.

#include "import/charset.hpp"
#include "import/readers.hpp"
#include "import_fuzz_support.hpp"

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_securecrt";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = decode_utf8_without_bom(std::string_view(reinterpret_cast<const char*>(data), size));
    const ReaderResult result = parse_securecrt(text);
    tarnowick::fuzz::check_reader_result(target, result);
    CHECK(result.warnings.size() <= 2, "at most one stop and one non-SSH count");
    for (const auto& c : result.candidates) {
        CHECK(c.source_format == "SecureCRT", "source format");
        CHECK(c.folder_path.size() < securecrt_max_depth, "folders within the depth limit");
        CHECK(c.key_path.has_value() == (c.auth_type == "key"), "key authentication has its path");
    }
    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) { (void)parse_securecrt(t); });
    return 0;
}
