#include "session_log/line_log.hpp"
#include "session_log/vt_parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tarnowick::session_log {
namespace {

struct Fed {
    std::string out;      // finished text
    std::string pending;  // what the end of the log would add for the unfinished line
    bool alt_screen = false;
};

Fed feed(std::uint16_t width, const std::string& input) {
    VtParser parser;
    LineLog log(width);
    parser.advance(input, log);
    Fed fed;
    fed.out = log.out();
    fed.alt_screen = log.alt_screen();
    log.out().clear();
    if (!log.line_is_blank()) log.commit();
    fed.pending = log.out();
    return fed;
}

std::string letters(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

struct Case {
    const char* name;
    std::uint16_t width;
    std::string input;
    std::string expected_out;
    std::string expected_pending = "";
};

std::vector<Case> cases() {
    const std::string row = "0123456789abc";  // width 10: two rows, cursor ends at 13
    return {
        {"carriage return overwrites", 0, "abc\rx\n", "xbc\n"},
        {"prompt redraw with erase to end", 0, "$ a long old command\r$ ls\x1b[K\n", "$ ls\n"},
        {"wrapped line finishes once", 10, "abcdefghijklmno\n", "abcdefghijklmno\n"},
        {"CR clears the pending wrap", 10, "0123456789\rZ\n", "Z123456789\n"},
        {"cursor up within a wrapped line", 10, row + "\x1b[AX\n\n", "012X456789abc\n"},
        {"line feed inside the line moves down a row", 10, row + "\x1b[A\nX\n", "0123456789abcX\n"},
        {"backspace at row start stays", 10, "0123456789a\b\bX\n", "0123456789X\n"},
        {"backspace at line start", 0, "\bX\n", "X\n"},
        {"tab pads to the next stop", 80, "abc\tX\n", "abc     X\n"},
        {"tab near the row end stops at the last column", 80, letters(78) + "\tX\n", letters(78) + " X\n"},
        {"tab with unknown width", 0, "a\tb\n", "a       b\n"},
        {"blank line written empty", 0, "   \t  \n", "\n"},
        {"trailing white space removed", 0, "ab \xE3\x80\x80\xC2\xA0\n", "ab\n"},
        {"ESC 7 and ESC 8 take text back", 0, "abc\x1b" "7def\x1b" "8\n", "abc\n"},
        {"ESC 8 restores the cursor", 0, "abc\x1b" "7defgh\x1b" "8X\n", "abcX\n"},
        {"CSI s and u save and restore", 0, "abc\x1b[sdef\x1b[u\n", "abc\n"},
        {"restore after a finished line does nothing", 0, "abc\x1b" "7\ndef\x1b" "8X\n", "abc\ndefX\n"},
        {"restore twice", 0, "ab\x1b" "7cd\x1b" "8ef\x1b" "8g\n", "abg\n"},
        {"restore brings back cut cells", 0, "abcdef\x1b" "7\r\x1b[Kxy\x1b" "8\n", "abcdef\n"},
        {"ESC with intermediates ignored", 0, "ab\x1b(0\x1b#8cd\n", "abcd\n"},
        {"alternate screen finishes the command line", 0,
         "$ vim\x1b[?1049hfull\nscreen\x1b[?1049lafter\n",
         "$ vim\n[full-screen program output omitted]\nafter\n"},
        {"alternate screen entered twice writes one marker", 0, "\x1b[?1049h\x1b[?1049hx\x1b[?1049l",
         "[full-screen program output omitted]\n"},
        {"blank line before the alternate screen dropped", 0, "   \x1b[?47h\x1b[?47l",
         "[full-screen program output omitted]\n", ""},
        {"mode 1047 and any parameter position", 0, "\x1b[?1;1047hx", "[full-screen program output omitted]\n", ""},
        {"other private modes do nothing", 0, "a\x1b[?25l\x1b[?2004hb\n", "ab\n"},
        {"mode without private marker does nothing", 0, "a\x1b[1049hb\n", "ab\n"},
        {"controls ignored on the alternate screen", 0, "\x1b[?1049h\x1b" "7abc\r\n\x1b[K", "[full-screen program output omitted]\n", ""},
        {"shell-integration echo left out", 0,
         "ls\n __tw='printf \"\\033]7;%s\\007\"'; export PROMPT_COMMAND\nnext\n", "ls\nnext\n"},
        {"wrapped shell-integration echo left out", 20,
         " __tw='printf \"\\033]7;file://%s%s\\007\" \"$HOSTNAME\" \"$PWD\"'\nnext\n", "next\n"},
        {"colours leave no trace", 0, "\x1b[1;31mred\x1b[0m \x1b[38;2;1:2:3mx\x1b[m\n", "red x\n"},

        {"insert characters, unknown width", 0, "abcdef\r\x1b[2@XY\n", "XYabcdef\n"},
        {"insert characters keeps following rows", 10, row + "\x1b[A\x1b[2@\n\n", "012  34567abc\n"},
        {"insert characters bounded by the row end", 10, row + "\x1b[A\x1b[99@\n\n", "012       abc\n"},
        {"insert at the end of the line does nothing", 0, "ab\x1b[5@c\n", "abc\n"},
        {"insert characters clears the pending wrap", 10, "0123456789\x1b[@X\n", "012345678X\n"},
        {"delete characters, unknown width", 0, "abcdef\r\x1b[2P\n", "cdef\n"},
        {"delete characters keeps following rows", 10, row + "\x1b[A\x1b[2P\n\n", "01256789  abc\n"},
        {"delete characters on a short line", 10, "abcdef\r\x1b[2P\n", "cdef\n"},
        {"erase characters", 0, "abcdef\r\x1b[2X\n", "  cdef\n"},
        {"erase characters bounded by the row end", 10, row + "\x1b[A\x1b[20X\n\n", "012       abc\n"},
        {"erase to end of row on a wrapped line", 10, row + "\x1b[A\x1b[K\n\n", "012       abc\n"},
        {"erase to end of line", 0, "abcdef\r\x1b[C\x1b[K\n", "a\n"},
        {"erase to end keeps the last cell while a wrap is pending", 10, "0123456789\x1b[K\n", "0123456789\n"},
        {"erase to start of line", 0, "abcdef\x1b[3D\x1b[1K\n", "    ef\n"},
        {"erase whole line", 0, "abcdef\x1b[2K\n", "\n"},
        {"erase whole row of a wrapped line", 10, row + "\x1b[A\x1b[2K\n\n", "          abc\n"},
        {"erase with other parameter does nothing", 0, "abc\r\x1b[3K\n", "abc\n"},
        {"cursor up with unknown width does nothing", 0, "abc\x1b[AX\n", "abcX\n"},
        {"cursor up past the first row does nothing", 10, row + "\x1b[2AX\n", "0123456789abcX\n"},
        {"cursor to previous line", 10, row + "\x1b[FX\n\n", "X123456789abc\n"},
        {"cursor down", 10, row + "\x1b[A\x1b[BX\n", "0123456789abcX\n"},
        {"cursor down on the last row does nothing", 10, row + "\x1b[BX\n", "0123456789abcX\n"},
        {"cursor to next line", 10, row + "\x1b[A\x1b[EX\n", "0123456789Xbc\n"},
        {"cursor to next line, unknown width", 0, "abc\x1b[EX\n", "Xbc\n"},
        {"cursor forward bounded by the row", 10, "ab\x1b[20CX\n", "ab       X\n"},
        {"cursor forward, unknown width", 0, "ab\x1b[3CX\n", "ab   X\n"},
        {"cursor back", 0, "abcdef\x1b[2DX\n", "abcdXf\n"},
        {"cursor back stops at the row start", 10, row + "\x1b[9DX\n", "0123456789Xbc\n"},
        {"cursor to column", 0, "abcdef\x1b[3GX\x1b[GY\n", "YbXdef\n"},
        {"cursor to column within the row", 10, row + "\x1b[5GX\n", "0123456789abc X\n"},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineLogCases : public ::testing::TestWithParam<Case> {};

TEST_P(LineLogCases, Output) {
    const Case& c = GetParam();
    Fed fed = feed(c.width, c.input);
    EXPECT_EQ(fed.out, c.expected_out) << c.name;
    if (!fed.alt_screen) {
        EXPECT_EQ(fed.pending, c.expected_pending) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineLogCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(LineLog, LongRunSplitsAfterTheLastCell) {
    Fed fed = feed(0, std::string(65537, 'a') + "\n");
    EXPECT_EQ(fed.out, std::string(65536, 'a') + "\n" + "a\n");
}

TEST(LineLog, LongRunWithWidthSplitsAfterTheLastCell) {
    Fed fed = feed(80, std::string(65537, 'b') + "\n");
    EXPECT_EQ(fed.out, std::string(65536, 'b') + "\n" + "b\n");
}

// On a terminal wider than half the cell limit, the second row's end lies beyond cell
// 65535: the cursor may go there, and the next character then starts a new line.
TEST(LineLog, CursorPastTheCellLimitOnAWideRowStartsANewLine) {
    Fed fed = feed(60000, std::string(60001, 'a') + "\x1b[65535C" + "z\n");
    EXPECT_EQ(fed.out, std::string(60001, 'a') + "\n" + "z\n");
}

TEST(LineLog, WidthChangeClearsPendingWrap) {
    VtParser parser;
    LineLog log(10);
    parser.advance("0123456789", log);
    log.set_width(20);
    parser.advance("X\n", log);
    EXPECT_EQ(log.out(), "012345678X\n");
}

TEST(LineLog, HugeCountsStayWithinTheLineBound) {
    Fed fed = feed(0, "ab\x1b[65535@\x1b[65535@\x1b[65535C\x1b[65535Cz\r\x1b[65535P\n");
    EXPECT_EQ(fed.out, "z\n");
    VtParser parser;
    LineLog log(0);
    parser.advance(std::string(100, 'x') + "\r\x1b[65535@\x1b[65535@", log);
    EXPECT_EQ(log.line_length(), LineLog::max_cells);
}

// Saving and restoring the cursor on a full line must not copy the line each time: a
// million pairs would then move hundreds of gigabytes and never finish.
TEST(LineLog, SaveAndRestoreOnAFullLineCostNoCopy) {
    VtParser parser;
    LineLog log(0);
    parser.advance(std::string(65535, 'a'), log);
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += "\x1b" "7x\x1b" "8\x1b[sy\x1b[u";
    for (int i = 0; i < 1000; ++i) parser.advance(burst, log);
    parser.advance("\n", log);
    EXPECT_EQ(log.out(), std::string(65535, 'a') + "\n");
}

// Random input, biased towards escape sequences: the line bound holds and nothing breaks.
TEST(LineLog, RandomInputKeepsInvariants) {
    const std::vector<std::string> fragments = {
        "\x1b[", "\x1b[?1049h", "\x1b[?1049l", "\x1b" "7", "\x1b" "8", "\x1b[s", "\x1b[u", "\r", "\n", "\b", "\t",
        "65535", "9999", ";", ":", "@", "A", "B", "C", "D", "E", "F", "G", "K", "P", "X", "1K", "2K",
        "\xE2\x82", "\xAC", "\xF0\x9F", "abc", std::string(300, 'q'), "\x1b]0;", "\x07", "\x1bP", "\x1b\\"};
    std::mt19937 rng(12345);
    for (std::uint16_t width : {0, 1, 7, 80, 65535}) {
        VtParser parser;
        LineLog log(width);
        for (int i = 0; i < 200000; ++i) {
            const std::string& fragment = fragments[rng() % fragments.size()];
            parser.advance(fragment, log);
            ASSERT_LE(log.line_length(), LineLog::max_cells);
            if (i % 1000 == 0) log.out().clear();
            if (i % 5000 == 0) log.set_width(static_cast<std::uint16_t>(rng() % 200));
        }
    }
}

}  // namespace
}  // namespace tarnowick::session_log
