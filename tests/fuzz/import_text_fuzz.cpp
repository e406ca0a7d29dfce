// Format detection and the OpenSSH and CSV readers on arbitrary text; the first byte picks
// the file name. Beyond "no crash":
// - detection only ever confirms the kind the name gives;
// - the readers give valid UTF-8 and JSON, the OpenSSH reader no warning, the CSV reader
//   at most one candidate or warning per line;
// - a CSV line always splits into at least one trimmed field;
// - time grows linearly with the input.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"
#include "import_fuzz_support.hpp"

#include <algorithm>
#include <array>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_text";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<const char*, 6> names{"a.ini", "a.xml", "a.conf", "config", "a.csv", "a.bin"};
    const char* name = names[data[0] % names.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto detected = detect_format(name, bytes);
    CHECK(!detected || detected == format_from_name(name), "detection confirms the name's kind");

    const std::string text = decode_utf8_without_bom(bytes);
    const ReaderResult ssh = parse_ssh_config(text);
    tarnowick::fuzz::check_reader_result(target, ssh, false);
    CHECK(ssh.warnings.empty(), "the OpenSSH reader never warns");

    const ReaderResult csv = parse_csv(text);
    tarnowick::fuzz::check_reader_result(target, csv);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    CHECK(csv.candidates.size() + csv.warnings.size() <= lines, "at most one outcome per line");

    Lines split(text);
    while (auto line = split.next()) {
        const auto fields = parse_csv_line(trim(*line));
        CHECK(!fields.empty(), "at least one field");
        for (const auto& f : fields) CHECK(trim(f) == f, "fields are trimmed");
    }
    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) {
        (void)parse_ssh_config(t);
        (void)parse_csv(t);
    });
    return 0;
}
