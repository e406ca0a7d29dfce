// The CSV reader and its line splitter on arbitrary text, decoded as import_preview hands
// it over. Beyond "no crash": valid UTF-8 and JSON out, at most one candidate or warning
// per line, every line split into at least one trimmed field, and time linear in the input.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"
#include "import_fuzz_support.hpp"

#include <algorithm>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_csv";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = decode_utf8_without_bom(std::string_view(reinterpret_cast<const char*>(data), size));
    const ReaderResult result = parse_csv(text);
    tarnowick::fuzz::check_reader_result(target, result);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    CHECK(result.candidates.size() + result.warnings.size() <= lines, "at most one outcome per line");
    for (const auto& c : result.candidates) CHECK(c.source_format == "CSV" && c.folder_path.empty(), "source format");

    Lines split(text);
    while (auto line = split.next()) {
        const auto fields = parse_csv_line(trim(*line));
        CHECK(!fields.empty(), "at least one field");
        for (const auto& f : fields) CHECK(trim(f) == f, "fields are trimmed");
    }
    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) { (void)parse_csv(t); });
    return 0;
}
