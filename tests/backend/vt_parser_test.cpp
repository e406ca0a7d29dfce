/*
 * Feeds byte strings to a VtParser and checks which consumer callbacks come out, and in what
 * order. A recording consumer flattens each callback to a line of text, so a whole run is compared
 * as a list of strings. A table of named cases supplies input chunks and expected lines for one
 * parameterized test, and a final test compares whole input with the same input cut into single
 * bytes. Parser and recorder are created anew for each run, so state carries over between the
 * chunks of a run but not between runs.
 */
#include "session_log/vt_parser.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cctype>
#include <string>
#include <vector>

namespace tarnowick::session_log {
namespace {

// Records every callback as one line of text; consecutive prints join into one entry.
class Recorder final : public VtConsumer {
public:
    std::vector<std::string> events;

    void print(char32_t c) override {
        // ASCII is kept as it is and anything else is written with at least four hex digits, so
        // U+00E9 gives <U+00E9> and U+1F600 gives <U+1F600>. Invisible or similar-looking
        // characters thus stay distinct in a failure message.
        std::string text = c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("<U+{:04X}>", unsigned(c));
        // The emptiness test must come first because back() on an empty vector is undefined.
        // Joining also hides chunk borders: "a" and "b" printed from separate chunks still give
        // print:ab, while a callback of another kind between them starts a new entry.
        if (!events.empty() && events.back().starts_with("print:")) {
            events.back() += text;
        } else {
            events.push_back("print:" + text);
        }
    }
    void execute(std::uint8_t byte) override { events.push_back(fmt::format("exec:{:02x}", byte)); }
    // Parameters are rebuilt in wire notation, with ';' between groups and ':' between the values
    // of a group. The input 4:3;38:2:1:2:3 has two groups, of two and five values, and comes back
    // as the same text.
    void csi_dispatch(const VtParams& params, std::string_view intermediates, bool ignore, char final_char) override {
        std::string p;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i > 0) p += ';';
            auto group = params[i];
            for (std::size_t k = 0; k < group.size(); ++k) {
                if (k > 0) p += ':';
                p += std::to_string(group[k]);
            }
        }
        events.push_back(fmt::format("csi:[{}] '{}' ignore={} {}", p, intermediates, ignore ? 1 : 0, final_char));
    }
    void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t final_byte) override {
        // The cast matters because fmt formats an unsigned 8-bit value as a number: without it the
        // final byte '7' would show as 55.
        events.push_back(fmt::format("esc:'{}' ignore={} {}", intermediates, ignore ? 1 : 0, char(final_byte)));
    }
};

std::vector<std::string> parse(const std::vector<std::string>& chunks) {
    VtParser parser;
    Recorder recorder;
    // One parser takes all the chunks, so a sequence cut between two of them must resume from
    // state kept across advance calls.
    for (const auto& chunk : chunks) parser.advance(chunk, recorder);
    return recorder.events;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The name also becomes part of the test's name, so it must stay unique after punctuation and
// spaces are turned into underscores.
struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
};

const std::string fffd = "<U+FFFD>";

// Some literals are split, as in "\xAC" "b", because a hex escape takes every hex digit that
// follows; unsplit, the b would become part of the escape.
std::vector<Case> cases() {
    std::string params32 = repeat("1;", 31) + "1";
    // This is 32 times "1;" plus a last "1", so 33 values, one more than the parser keeps. The
    // expected event therefore lists 32 values with ignore=1. Sub-parameters use the same budget:
    // sixteen "1:2;" groups already fill 32 places, and the 3 after them is dropped.
    std::string params33 = repeat("1;", 32) + "1";
    std::string expect32 = params32;
    return {
        {"plain text", {"ab c"}, {"print:ab c"}},
        {"UTF-8 characters", {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, {"print:<U+00E9><U+20AC><U+1F600>"}},
        {"UTF-8 split across chunks", {"a\xE2\x82", "\xAC" "b"}, {"print:a<U+20AC>b"}},
        {"4-byte UTF-8 split into single bytes", {"\xF0", "\x9F", "\x98", "\x80"}, {"print:<U+1F600>"}},
        {"truncated sequence then ASCII", {"\xE2\x82\x41"}, {"print:" + fffd + "A"}},
        {"stray continuation byte", {"\x9B"}, {"print:" + fffd}},
        {"bytes that never start a sequence", {"\xC0\xC1\xF5\xFF"}, {"print:" + repeat(fffd, 4)}},
        {"overlong E0 80 80", {"\xE0\x80\x80"}, {"print:" + repeat(fffd, 3)}},
        {"surrogate ED A0 80", {"\xED\xA0\x80"}, {"print:" + repeat(fffd, 3)}},
        {"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, {"print:" + repeat(fffd, 4)}},
        {"highest scalar", {"\xF4\x8F\xBF\xBF"}, {"print:<U+10FFFF>"}},
        {"truncated sequence then C0", {"\xE2\n"}, {"print:" + fffd, "exec:0a"}},
        {"truncated sequence then ESC", {"\xE2\x82\x1b[A"}, {"print:" + fffd, "csi:[0] '' ignore=0 A"}},
        {"UTF-8 encoded C1 control executes", {"\xC2\x85"}, {"exec:85"}},
        {"DEL ignored", {"a\x7f" "b"}, {"print:ab"}},
        {"C0 controls", {"\r\n\t\b\x07"}, {"exec:0d", "exec:0a", "exec:09", "exec:08", "exec:07"}},

        {"CSI with parameters", {"\x1b[1;2H"}, {"csi:[1;2] '' ignore=0 H"}},
        {"CSI without parameters", {"\x1b[m"}, {"csi:[0] '' ignore=0 m"}},
        {"CSI with an empty first parameter", {"\x1b[;5H"}, {"csi:[0;5] '' ignore=0 H"}},
        {"CSI private marker", {"\x1b[?1049h"}, {"csi:[1049] '?' ignore=0 h"}},
        {"CSI sub-parameters", {"\x1b[4:3;38:2:1:2:3m"}, {"csi:[4:3;38:2:1:2:3] '' ignore=0 m"}},
        {"CSI intermediate", {"\x1b[1 q"}, {"csi:[1] ' ' ignore=0 q"}},
        {"CSI split across chunks", {"\x1b[?10", "49", "h"}, {"csi:[1049] '?' ignore=0 h"}},
        {"parameter at 65535", {"\x1b[65535C"}, {"csi:[65535] '' ignore=0 C"}},
        {"parameter one past 65535 saturates", {"\x1b[65536C"}, {"csi:[65535] '' ignore=0 C"}},
        {"20-digit parameter saturates", {"\x1b[99999999999999999999@"}, {"csi:[65535] '' ignore=0 @"}},
        {"32 parameters kept", {"\x1b[" + params32 + "m"}, {"csi:[" + expect32 + "] '' ignore=0 m"}},
        {"33rd parameter dropped, sequence flagged", {"\x1b[" + params33 + "m"}, {"csi:[" + expect32 + "] '' ignore=1 m"}},
        {"sub-parameters count towards the limit",
         {"\x1b[" + repeat("1:2;", 16) + "3m"},
         {"csi:[" + repeat("1:2;", 15) + "1:2] '' ignore=1 m"}},
        {"two intermediates kept", {"\x1b[?$p"}, {"csi:[0] '?$' ignore=0 p"}},
        {"third intermediate dropped, sequence flagged", {"\x1b[? $p"}, {"csi:[0] '? ' ignore=1 p"}},
        {"C0 inside CSI executes first", {"\x1b[1\nA"}, {"exec:0a", "csi:[1] '' ignore=0 A"}},
        {"private marker after a parameter ignores the sequence", {"\x1b[1?hX"}, {"print:X"}},
        {"parameter after an intermediate ignores the sequence", {"\x1b[1 2mX"}, {"print:X"}},
        {"CAN aborts CSI", {"\x1b[1;2\x18" "A"}, {"exec:18", "print:A"}},
        {"SUB aborts CSI", {"\x1b[1;2\x1a" "A"}, {"exec:1a", "print:A"}},
        {"ESC restarts CSI", {"\x1b[1\x1b[2A"}, {"csi:[2] '' ignore=0 A"}},
        {"8-bit byte inside CSI ignored", {"\x1b[1\xc3\xa9" "A"}, {"csi:[1] '' ignore=0 A"}},

        {"ESC with final", {"\x1b" "7\x1b" "8"}, {"esc:'' ignore=0 7", "esc:'' ignore=0 8"}},
        {"ESC with intermediate", {"\x1b(B"}, {"esc:'(' ignore=0 B"}},
        {"ESC with two intermediates", {"\x1b !F"}, {"esc:' !' ignore=0 F"}},
        {"ESC with three intermediates", {"\x1b !#F"}, {"esc:' !' ignore=1 F"}},
        {"C0 inside ESC executes", {"\x1b(\rB"}, {"exec:0d", "esc:'(' ignore=0 B"}},

        {"OSC ended by BEL", {"\x1b]0;title\x07X"}, {"print:X"}},
        {"OSC ended by ST", {"\x1b]0;title\x1b\\X"}, {"esc:'' ignore=0 \\", "print:X"}},
        {"OSC ended by CAN", {"\x1b]0;ti\x18X"}, {"exec:18", "print:X"}},
        {"OSC with UTF-8 and controls swallowed", {"\x1b]2;\xc3\xa9\r\n" + std::string(2000, 'x') + "\x07Y"}, {"print:Y"}},
        {"OSC split across chunks", {"\x1b]0;ab", "cd\x07", "Z"}, {"print:Z"}},
        {"DCS swallowed", {"\x1bPq#0;1;2\n~-\x1b\\X"}, {"esc:'' ignore=0 \\", "print:X"}},
        {"DCS with intermediate swallowed", {"\x1bP1$r0m\x1b\\"}, {"esc:'' ignore=0 \\"}},
        {"DCS aborted by SUB", {"\x1bPqdata\x1a" "X"}, {"exec:1a", "print:X"}},
        {"APC swallowed", {"\x1b_Gpayload\x1b\\X"}, {"esc:'' ignore=0 \\", "print:X"}},
        {"PM swallowed", {"\x1b^private\x07still\x1b\\"}, {"esc:'' ignore=0 \\"}},
        {"SOS swallowed", {"\x1bXstring\x1b\\"}, {"esc:'' ignore=0 \\"}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// failures then show the case name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VtParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(VtParserCases, CallbacksInOrder) {
    const Case& c = GetParam();
    EXPECT_EQ(parse(c.chunks), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, VtParserCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name)) {
                                 // GoogleTest accepts only letters, digits and underscores here,
                                 // so "CSI with parameters" becomes CSI_with_parameters. The cast
                                 // keeps a negative char away from isalnum, where it would be
                                 // undefined.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// Only equality between the two runs is checked; whether the events themselves are right is left
// to the table.
TEST(VtParser, SameEventsWhateverTheChunking) {
    const std::string input =
        "a\xE2\x82\xAC\x1b[?1049h\x1b]0;t\x07\x1b[4:3;5m\xF0\x9F\x98\x80\x1bPq\x1b\\\x1b(B\xE2\x82\n";
    const auto whole = parse({input});
    std::vector<std::string> bytes;
    // Each byte becomes its own chunk, which puts a border at every position inside the UTF-8
    // characters, the CSI, OSC and DCS sequences, and the cut-off E2 82 before the newline.
    for (char ch : input) bytes.emplace_back(1, ch);
    EXPECT_EQ(parse(bytes), whole);
}

}  // namespace
}  // namespace tarnowick::session_log
