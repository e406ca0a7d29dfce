// The strict JSON reader on any file text, as data.json or credentials.json may be after a
// hand edit or a damaged write. Beyond "no crash":
// - it agrees with nlohmann's own parser, an independent reader of RFC 8259: a text it
//   accepts nlohmann accepts as the same value, and a text nlohmann accepts it refuses only
//   for its own three rules (a key given twice, a byte-order mark, nesting beyond max_depth);
//   nlohmann takes a NUL byte for the end of the input, so a text holding one is left out
//   of the second half;
// - read keeping the last of two equal keys, as the command bridge reads a call's arguments
//   and the known-hosts file is read, it agrees with nlohmann exactly, but for the
//   byte-order mark and the nesting limit;
// - an accepted value, written compact and pretty and read again, is equal;
// - a record file it accepts, written in the file form and the command form and read
//   again, gives the same records;
// - every refusal of the text, by the parser or by a record reader, ends in
//   " at line L column C" naming a line of the text and a column within it (or just past
//   its end).

#include "fuzz_support.hpp"
#include "models/json_read.hpp"
#include "models/models.hpp"

#include <charconv>
#include <string>
#include <string_view>

namespace {

namespace json = tarnowick::models::json;
namespace models = tarnowick::models;

constexpr const char* target = "json_read";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool read_number(std::string_view text, std::size_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The message names a position that exists in `text`.
void check_position(std::string_view text, const std::string& message) {
    constexpr std::string_view line_word = " at line ";
    constexpr std::string_view column_word = " column ";
    const std::size_t at = message.rfind(line_word);
    CHECK(at != std::string::npos, "refusal without a line and column");
    const std::string_view place = std::string_view(message).substr(at + line_word.size());
    const std::size_t col_at = place.find(column_word);
    CHECK(col_at != std::string_view::npos, "refusal without a column");
    std::size_t line = 0, column = 0;
    CHECK(read_number(place.substr(0, col_at), line), "line is not a number");
    CHECK(read_number(place.substr(col_at + column_word.size()), column), "column is not a number");

    std::size_t line_start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t nl = text.find('\n', line_start);
        CHECK(nl != std::string_view::npos, "line beyond the end of the text");
        line_start = nl + 1;
    }
    CHECK(line >= 1, "line 0");
    const std::size_t nl = text.find('\n', line_start);
    const std::size_t line_length = (nl == std::string_view::npos ? text.size() : nl) - line_start;
    CHECK(column <= line_length + 1, "column beyond the end of its line");
}

template <typename Record>
void check_record(std::string_view text) {
    auto record = json::read_text<Record>(text);
    if (!record) {
        check_position(text, record.error());
        return;
    }
    for (const std::string& written : {models::to_pretty_json(*record), models::to_compact_json(*record)}) {
        auto again = json::read_text<Record>(written);
        CHECK(again.ok(), "a written record does not read");
        CHECK(*again == *record, "a written record reads back different");
    }
}

// The reader that keeps the last of two equal keys against nlohmann, which does the same.
void check_keep_last(std::string_view text, const json::Json& theirs) {
    auto kept = json::parse_document(text, json::DuplicateKeys::keep_last);
    if (kept) {
        CHECK(!theirs.is_discarded() && theirs == kept->root(), "keeping the last key differs from nlohmann");
        return;
    }
    check_position(text, kept.error());
    if (!theirs.is_discarded() && text.find('\0') == std::string_view::npos) {
        const std::string& why = kept.error();
        CHECK(why.starts_with("recursion limit exceeded") ||
                  (text.starts_with("\xEF\xBB\xBF") && why == "expected value at line 1 column 1"),
              "keeping the last key refused a text that nlohmann accepts");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse_strict(text);
    const json::Json theirs = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    check_keep_last(text, theirs);
    if (!parsed) {
        check_position(text, parsed.error());
        if (!theirs.is_discarded() && text.find('\0') == std::string_view::npos) {
            const std::string& why = parsed.error();
            CHECK(why.starts_with("duplicate field `") || why.starts_with("recursion limit exceeded") ||
                      (text.starts_with("\xEF\xBB\xBF") && why == "expected value at line 1 column 1"),
                  "refused a text that nlohmann accepts");
        }
        // The records' readers refuse the same text with the same words.
        auto as_data = json::read_text<models::AppData>(text);
        CHECK(!as_data.ok() && as_data.error() == parsed.error(), "record reader and parser disagree");
        return 0;
    }
    const json::Json& value = *parsed;

    CHECK(!theirs.is_discarded(), "accepted a text that nlohmann refuses");
    CHECK(theirs == value, "accepted a text as another value than nlohmann");

    for (const std::string& written : {value.dump(), value.dump(2)}) {
        auto again = json::parse_strict(written);
        CHECK(again.ok(), "a written value does not read");
        CHECK(*again == value, "a written value reads back different");
    }

    check_record<models::AppData>(text);
    check_record<models::CredentialsFile>(text);
    return 0;
}
