// The OpenSSH configuration reader on arbitrary text, decoded as import_preview hands it
// over. Beyond "no crash": valid UTF-8 and JSON out, never a warning, no more candidates
// than Host lines, no alias with a wildcard, and time linear in the input.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"
#include "import_fuzz_support.hpp"

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_ssh_config";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = decode_utf8_without_bom(std::string_view(reinterpret_cast<const char*>(data), size));
    // An empty Host argument is an empty alias, so hosts may be empty here.
    const ReaderResult result = parse_ssh_config(text);
    tarnowick::fuzz::check_reader_result(target, result, false);
    CHECK(result.warnings.empty(), "the OpenSSH reader never warns");

    std::size_t host_lines = 0;
    Lines lines(text);
    while (auto line = lines.next()) {
        const auto kv = ssh_config_key_value(trim(*line));
        if (!kv) continue;
        CHECK(trim(kv->first) == kv->first && trim(kv->second) == kv->second, "keyword and argument are trimmed");
        host_lines += iequals_ascii(kv->first, "host");
    }
    CHECK(result.candidates.size() <= host_lines, "at most one candidate per Host line");
    for (const auto& c : result.candidates) {
        CHECK(c.source_format == "SshConfig" && c.folder_path.empty(), "source format, no folders");
        CHECK(c.name.find_first_of("*?") == std::string::npos, "no wildcard alias");
        CHECK(c.key_path.has_value() == (c.auth_type == "key"), "key authentication has its path");
    }
    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) { (void)parse_ssh_config(t); });
    return 0;
}
