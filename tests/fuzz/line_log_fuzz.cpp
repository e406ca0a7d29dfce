// Terminal output through the escape-sequence parser into the line model, as the session
// log's writer feeds it. Beyond "no crash":
// - every callback stays within the parser's bounds (parameters, intermediates, final
//   bytes, decoded characters);
// - the line never holds more than LineLog::max_cells cells, and the row the cursor is on
//   starts within that limit (on a wide terminal the cursor may go on to its row's end, and
//   the next character then starts a new line);
// - the finished text is UTF-8 and none of its lines is longer than max_cells characters;
// - the same bytes fed in one piece and split at points chosen from the input give the
//   same lines and the same state.
//
// Input: one byte choosing the width (below 0xF0: that width, 0 = unknown; else the next
// two bytes, little-endian), one byte seeding the split points, then the terminal output.

#include "fuzz_support.hpp"
#include "session_log/line_log.hpp"
#include "session_log/vt_parser.hpp"

#include <string>
#include <string_view>

namespace {

using tarnowick::session_log::LineLog;
using tarnowick::session_log::VtConsumer;
using tarnowick::session_log::VtParams;
using tarnowick::session_log::VtParser;

constexpr const char* target = "line_log";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

// Checks each callback, passes it on to the line model and checks the model after it.
class CheckedLog final : public VtConsumer {
public:
    explicit CheckedLog(std::uint16_t width) : log(width), width_(width) {}

    void print(char32_t c) override {
        CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF), "print of a value that is no Unicode scalar");
        CHECK(c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F), "print of a control character");
        log.print(c);
        check_model();
    }
    void execute(std::uint8_t byte) override {
        CHECK(byte < 0x20 || (byte >= 0x80 && byte <= 0x9F), "execute of a byte that is no control");
        log.execute(byte);
        check_model();
    }
    void csi_dispatch(const VtParams& params, std::string_view intermediates, bool ignore,
                      char final_char) override {
        CHECK(params.size() >= 1 && params.size() <= VtParams::max_params, "parameter group count");
        std::size_t values = 0;
        for (std::size_t i = 0; i < params.size(); ++i) {
            CHECK(!params[i].empty(), "empty parameter group");
            values += params[i].size();
        }
        CHECK(values <= VtParams::max_params, "parameter value count");
        CHECK(intermediates.size() <= VtParser::max_intermediates, "intermediate count");
        CHECK(final_char >= 0x40 && final_char <= 0x7E, "CSI final byte");
        log.csi_dispatch(params, intermediates, ignore, final_char);
        check_model();
    }
    void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t final_byte) override {
        CHECK(intermediates.size() <= VtParser::max_intermediates, "intermediate count");
        for (char c : intermediates) CHECK(c >= 0x20 && c <= 0x2F, "ESC intermediate byte");
        CHECK(final_byte >= 0x30 && final_byte <= 0x7E, "ESC final byte");
        log.esc_dispatch(intermediates, ignore, final_byte);
        check_model();
    }

    void check_model() const {
        CHECK(log.line_length() <= LineLog::max_cells, "line longer than its limit");
        const std::size_t row_start = width_ ? log.col() - log.col() % width_ : log.col();
        CHECK(row_start <= LineLog::max_cells, "cursor's row beyond the line's limit");
    }

    LineLog log;

private:
    std::size_t width_;
};

struct Outcome {
    std::string text;
    std::uint64_t lines = 0;
    std::size_t col = 0;
    std::size_t length = 0;
    bool alt_screen = false;
    bool operator==(const Outcome&) const = default;
};

// The writer's end of log: the unfinished line is finished unless a full-screen program is on.
Outcome finish(CheckedLog& c) {
    Outcome o;
    o.col = c.log.col();
    o.length = c.log.line_length();
    o.alt_screen = c.log.alt_screen();
    if (!c.log.alt_screen() && !c.log.line_is_blank()) c.log.commit();
    o.lines = c.log.lines();
    o.text = std::move(c.log.out());
    return o;
}

void check_text(const std::string& text) {
    CHECK(tarnowick::fuzz::is_utf8(text), "finished text is not UTF-8");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        CHECK(nl != std::string::npos, "finished text does not end in a line feed");
        CHECK(tarnowick::fuzz::utf8_length(std::string_view(text).substr(start, nl - start)) <= LineLog::max_cells,
              "finished line longer than the cell limit");
        start = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t at = 0;
    std::uint16_t width = data[at++];
    if (width >= 0xF0) {
        if (size < 4) return 0;
        width = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
    }
    tarnowick::fuzz::Rng rng(data[at++]);
    const std::string_view output(reinterpret_cast<const char*>(data + at), size - at);

    VtParser whole_parser;
    CheckedLog whole(width);
    whole_parser.advance(output, whole);
    const Outcome one_piece = finish(whole);
    check_text(one_piece.text);

    VtParser split_parser;
    CheckedLog split(width);
    std::size_t from = 0;
    while (from < output.size()) {
        const std::size_t n = 1 + rng.below(std::min<std::size_t>(output.size() - from, 17));
        split_parser.advance(output.substr(from, n), split);
        from += n;
    }
    CHECK(finish(split) == one_piece, "split input gives other lines than the whole");
    return 0;
}
