// The shared text functions of the importer: trimming, numbers, character sets, the CSV
// and ssh-config line splitters, section names, key paths and format detection.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/text.hpp"
#include "import_support.hpp"

#include <gtest/gtest.h>

using namespace tarnowick;
using namespace tarnowick::import;

namespace {

TEST(ImportText, TrimRemovesUnicodeWhiteSpaceOnly) {
    // The tail holds U+00A0, U+3000, U+200A and U+0085, so trimming has to work on code points,
    // not bytes. The blank between a and b stays.
    EXPECT_EQ(trim(" \t\r\n a b \xC2\xA0\xE3\x80\x80\xE2\x80\x8A\xC2\x85"), "a b");
    // As trim leaves the byte-order mark in place, removing it is up to the decoding functions.
    EXPECT_EQ(trim("\xEF\xBB\xBF" "x"), "\xEF\xBB\xBF" "x");  // U+FEFF is no white space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // nor is U+200B
    EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(trim("   "), "");
}

TEST(ImportText, LinesDropOneCarriageReturnAndNoEmptyLastPiece) {
    std::vector<std::string> got;
    // "b\r\r\n" loses only the return next to the line feed. The blank third line comes back as an
    // empty string, distinct from the empty optional that ends the loop, and the final line feed
    // adds no fifth piece.
    Lines lines("a\r\nb\r\r\n\nc\n");
    while (auto line = lines.next()) got.emplace_back(*line);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b\r", "", "c"}));
}

TEST(ImportText, UnsignedNumbersAreStrict) {
    // Each text is parsed twice, as decimal and as hexadecimal, and {} means that the parser
    // refuses it.
    struct Case {
        const char* text;
        std::optional<std::uint16_t> u16;
        std::optional<std::uint16_t> hex;
    };
    // Leading zeros don't mean octal: "0016" is 16 in decimal and 0x16 in hex. "65535" fits as
    // decimal, but 0x65535 is 415029 and overflows. One plus sign is accepted; a 0x prefix is
    // refused even by the hex parser.
    const Case cases[] = {
        {"22", 22, 0x22},   {"+22", 22, 0x22},      {"0016", 16, 0x16}, {"65535", 65535, std::nullopt},
        {"65536", {}, {}},  {"1F", {}, 0x1F},       {"1f", {}, 0x1F},   {"", {}, {}},
        {"+", {}, {}},      {"-1", {}, {}},         {" 22", {}, {}},    {"22.0", {}, {}},
        {"0x1F", {}, {}},   {"++1", {}, {}},        {"0", 0, 0},        {"99999999999999999999999", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u16(c.text), c.u16) << c.text;
        EXPECT_EQ(parse_u16_hex(c.text), c.hex) << c.text;
    }
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // One past the maximum gives no value instead of wrapping to 0.
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

TEST(ImportCharset, Utf8ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The number of replacements depends on how far a sequence could still be valid. E2 82 may
    // begin a three-byte character, so it counts once; after ED no second byte above 9F is
    // allowed, so ED, A0 and 80 are replaced one by one.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated: one replacement
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three bytes, three subparts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", std::string(4 * 3, '\0')},            // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // Taken by value because the marked row's expected text is rebuilt below.
    for (auto c : cases) {
        // A leading NUL marks the row that expects four replacement characters; the rest of its
        // placeholder text is dropped. front() needs a non-empty string, so a row with empty
        // expected text can't be added as the loop stands.
        if (c.text.front() == '\0') {
            c.text.clear();
            for (int i = 0; i < 4; ++i) c.text += "\xEF\xBF\xBD";
        }
        EXPECT_EQ(decode_utf8(c.bytes), c.text);
    }
}

TEST(ImportCharset, Utf16AndWindows1252) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes; a plain literal passed as a C string would end at
    // the first one.
    EXPECT_EQ(decode_utf16le("a\0\xE9\0"s), "a\xC3\xA9");
    // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four
    // bytes in UTF-8.
    EXPECT_EQ(decode_utf16be("\0a\xD8\x3D\xDE\x00"s), "a\xF0\x9F\x98\x80");
    // A lone high surrogate, a lone low one, and an odd last byte each give one U+FFFD.
    EXPECT_EQ(decode_utf16le("a\0\x00\xD8" "b\0"s), "a\xEF\xBF\xBD" "b");
    // Only the stray unit is replaced; the letter after it is still decoded.
    EXPECT_EQ(decode_utf16le("\x00\xDC" "b\0"s), "\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_utf16le("a\0b"s), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_utf16le("a\0\x3D\xD8"s), "a\xEF\xBF\xBD");
    // 0x80 is the euro sign, 0xE9 e-acute, 0x9F Y-diaeresis; the five undefined bytes
    // give U+FFFD.
    EXPECT_EQ(decode_windows_1252("\x80\xE9\x9F\xFF"), "\xE2\x82\xAC\xC3\xA9\xC5\xB8\xC3\xBF");
    EXPECT_EQ(decode_windows_1252("\x81\x8D\x8F\x90\x9D" "a"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "a");
    // Every byte decodes to valid UTF-8.
    std::string all;
    // An int counter, since a char can't count to 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string decoded = decode_windows_1252(all);
    // decode_utf8 leaves well-formed text unchanged and alters anything else, so equality shows
    // that the first result was valid.
    EXPECT_EQ(decode_utf8(decoded), decoded);
}

TEST(ImportCharset, MobaxtermDecodingFollowsTheByteOrderMark) {
    using namespace std::string_literals;
    // The mark selects the decoder and is itself removed from the result.
    EXPECT_EQ(decode_mobaxterm("\xEF\xBB\xBF" "caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(decode_mobaxterm("\xFF\xFE" "c\0\xE9\0"s), "c\xC3\xA9");
    EXPECT_EQ(decode_mobaxterm("\xFE\xFF" "\0c\0\xE9"s), "c\xC3\xA9");
    // No mark: Windows-1252, so UTF-8 text arrives altered.
    EXPECT_EQ(decode_mobaxterm("caf\xC3\xA9"), "caf\xC3\x83\xC2\xA9");
    // The same word in its one-byte form comes out right, in contrast to the line above.
    EXPECT_EQ(decode_mobaxterm("caf\xE9"), "caf\xC3\xA9");
}

TEST(ImportFormats, CsvLineSplitting) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    // An empty line is one empty field, not none. In ab"c,d"e the quotes vanish and protect the
    // comma between them, giving abc,de. An unclosed quote runs to the end of the line without an
    // error, and trimming comes last, so blanks inside quotes are lost too.
    const Case cases[] = {
        {"", {""}},
        {"a, b ,c", {"a", "b", "c"}},
        {"\"Smith, John\",x", {"Smith, John", "x"}},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
        {"ab\"c,d\"e,f", {"abc,de", "f"}},  // a quote in mid-field opens quoting
        {"\"unclosed,still one", {"unclosed,still one"}},
        {"a,", {"a", ""}},
        {" \" padded \" ", {"padded"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_csv_line(c.line), c.fields) << c.line;
}

TEST(ImportFormats, SshConfigKeyValue) {
    using KV = std::optional<std::pair<std::string, std::string>>;
    // Copies both parts into strings so that a result can be compared with a KV as a whole.
    auto split = [](std::string_view line) -> KV {
        auto kv = ssh_config_key_value(line);
        if (!kv) return std::nullopt;
        return std::pair{std::string(kv->first), std::string(kv->second)};
    };
    EXPECT_EQ(split("Port 2222"), KV({"Port", "2222"}));
    EXPECT_EQ(split("Port=2222"), KV({"Port", "2222"}));
    EXPECT_EQ(split("Port = 2222"), KV({"Port", "2222"}));
    EXPECT_EQ(split("Port\t=\t2222"), KV({"Port", "2222"}));
    EXPECT_EQ(split("Host a b"), KV({"Host", "a b"}));
    EXPECT_EQ(split("Host\xC2\xA0x"), KV({"Host", "x"}));  // U+00A0 separates too
    // Only one equals sign belongs to the separator; later ones are part of the value.
    EXPECT_EQ(split("Host =a=b"), KV({"Host", "a=b"}));
    EXPECT_EQ(split("Port= =2"), KV({"Port", "=2"}));  // "=" first: only blanks trimmed
    // A keyword without a value is treated like a comment or an empty line: no pair.
    EXPECT_EQ(split("Host"), std::nullopt);
    EXPECT_EQ(split("# Host x"), std::nullopt);
    EXPECT_EQ(split(""), std::nullopt);
}

TEST(ImportFormats, BookmarksSections) {
    // The suffix follows the number rules of parse_u32, so a plus sign and the largest 32-bit
    // value pass.
    for (const char* yes : {"Bookmarks", "Bookmarks_0", "Bookmarks_+7", "Bookmarks_4294967295"})
        EXPECT_TRUE(is_bookmarks_section(yes)) << yes;
    // The match is case-sensitive and untrimmed: a trailing blank, a minus sign or a value one
    // past 32 bits rules the section out.
    for (const char* no : {"bookmarks", "Bookmarks_", "Bookmarks_-1", "Bookmarks_4294967296", "Bookmarks_abc",
                           "Bookmarks_1 ", "XBookmarks"})
        EXPECT_FALSE(is_bookmarks_section(no)) << no;
}

TEST(ImportFormats, ValidateKeyPath) {
    // A path must start with a tilde, a slash, two backslashes, or a drive letter, colon and slash
    // or backslash. "C:key" is relative to the drive's current folder and so refused. Trimming
    // runs before the control-character check, which is why U+0085 passes at the end but not in
    // the middle.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"~/.ssh/id_ed25519", "~/.ssh/id_ed25519"},
        {"  /keys/k  ", "/keys/k"},
        {"C:\\Users\\u\\key.ppk", "C:\\Users\\u\\key.ppk"},
        {"c:/keys/k", "c:/keys/k"},
        {"\\\\server\\share\\k", "\\\\server\\share\\k"},
        {"~", "~"},
        {"keys/id_rsa", std::nullopt},
        {"C:", std::nullopt},
        {"C:key", std::nullopt},
        {"1:/x", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\nb", std::nullopt},
        {"/a\x7F", std::nullopt},
        {"/a\xC2\x85" "b", std::nullopt},  // U+0085, a C1 control (and white space: trimmed at the end)
        {"/a\xC2\x85", "/a"},
        {"/a\xC2\x9F" "b", std::nullopt},
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(validate_key_path(text), expected) << text;
}

TEST(ImportFormats, FormatFromName) {
    // Extensions ignore case and only the last one counts, so "a.csv.bak" has no format. The bare
    // name "config" is matched exactly, and a leading dot starts a file name, not an extension.
    const std::pair<const char*, std::optional<ImportFormat>> cases[] = {
        {"/x/servers.INI", ImportFormat::MobaXterm}, {"a.mxtsessions", ImportFormat::MobaXterm},
        {"export.xml", ImportFormat::SecureCRT},     {"hosts.conf", ImportFormat::SshConfig},
        {"x.Config", ImportFormat::SshConfig},       {"x.cfg", ImportFormat::SshConfig},
        {"notes.txt", ImportFormat::SshConfig},      {"/home/u/.ssh/config", ImportFormat::SshConfig},
        {"list.csv", ImportFormat::CSV},             {"Config", std::nullopt},
        {".csv", std::nullopt},                      {"x.", std::nullopt},
        {"hosts", std::nullopt},                     {"a.csv.bak", std::nullopt},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(format_from_name(name), kind) << name;
}

TEST(ImportFormats, DetectFormat) {
    using namespace std::string_literals;
    // The text [Bookmarks] with CRLF as UTF-16LE behind its mark, which can be recognised only
    // after decoding.
    const std::string utf16_moba = "\xFF\xFE" "[\0B\0o\0o\0k\0m\0a\0r\0k\0s\0]\0\r\0\n\0"s;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ImportFormat> kind;
    };
    // Name and content must both fit: [Bookmarks] in "m.bin" is refused, as is a foreign root
    // element in "s.xml". In the padded row <VanDyke> starts at byte 7 + 4096 = 4103, outside the
    // inspected part. A CSV header needs the six columns in order; more may follow, fewer may not.
    const Case cases[] = {
        {"s.xml", "\xEF\xBB\xBF\n\n  <?xml version=\"1.0\"?><VanDyke>", ImportFormat::SecureCRT},
        {"s.xml", "<VanDyke version=\"3\">", ImportFormat::SecureCRT},
        {"s.xml", "<?xml version=\"1.0\"?><other/>", std::nullopt},
        {"s.xml", "<?xml?>" + std::string(4096, ' ') + "<VanDyke>", std::nullopt},  // past 4096 bytes
        {"s.xml", "x<VanDyke>", std::nullopt},
        {"a.csv", "NAME,HOST,PORT,USERNAME,AUTH_TYPE,KEY_PATH,folder\n", ImportFormat::CSV},
        {"a.csv", "\xEF\xBB\xBF" "name, host ,port,username,auth_type,key_path\r\n", ImportFormat::CSV},
        {"a.csv", "name,host,port,username,auth_type\n", std::nullopt},
        {"a.csv", "", std::nullopt},
        {"config", "# x\n  host = web\n", ImportFormat::SshConfig},
        {"config", "Hostname x\nMatch all\n", std::nullopt},
        {"m.ini", utf16_moba, ImportFormat::MobaXterm},
        {"m.ini", "\xEF\xBB\xBF[Bookmarks_+7]\n", ImportFormat::MobaXterm},
        {"m.ini", "[Bookmarks_-1]\n[bookmarks]\n", std::nullopt},
        {"m.ini", "[]\n", std::nullopt},
        {"m.bin", "[Bookmarks]\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.name, c.bytes), c.kind) << c.name << ": " << c.bytes;
}

}  // namespace
