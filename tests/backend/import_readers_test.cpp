// The four readers over hand-made fixtures, each stated as its whole output, and the
// OpenSSH reader cross-checked against ssh -G.

#include "import/charset.hpp"
#include "import/readers.hpp"
#include "import_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>

using namespace tarnowick;
using namespace tarnowick::import;
using tarnowick::test::import_fixture;
using tarnowick::test::read_bytes;
using tarnowick::test::summaries;
using Lines = std::vector<std::string>;

namespace {

// One fixture's full output, compared with vector equality, so order and count matter: a row added
// to a fixture must be added here at the same position, and an empty warnings list asserts that
// the reader stayed silent.
struct Expected {
    Lines candidates;
    Lines warnings;
};

// Uses EXPECT throughout, so one run reports a wrong candidate list and a wrong warning list
// together. The text in what tells which table row failed.
void expect_result(const ReaderResult& got, const Expected& want, const std::string& what) {
    EXPECT_EQ(summaries(got.candidates), want.candidates) << what;
    EXPECT_EQ(got.warnings, want.warnings) << what;
    for (const auto& c : got.candidates) {
        // summary() leaves out these three fields, so they are checked here: a reader hands over
        // candidates without an id, not marked as duplicates and preselected.
        EXPECT_TRUE(c.temp_id.empty());
        EXPECT_FALSE(c.is_duplicate);
        EXPECT_TRUE(c.selected);
    }
}

// Shared by three encodings of the same sessions, hence the accented name is written as UTF-8
// whatever the fixture's bytes are. Two rows fix edge cases: port 0 is kept and not replaced by
// 22, and an empty folder level stays a level of its own, so {"Prod", "", "Web"} prints as
// Prod//Web.
const Expected moba_basic{
    {
        "A#1|10.0.0.1|2222|root|key|C:\\Keys\\prod.ppk",
        "relkey|web.example.com|22|deploy|password|-|Prod/Web",
        "caf\xC3\xA9|cafe.example.com|0||password|-|Prod/Web",
        "negport|neg.example.com|22|bob|password|-|Prod/Web",
        "emptylevel|e.example.com|22|carol|key|~/.ssh/id_ed25519|Prod//Web",
        "top|top.example.com|2200|dave|password|-",
    },
    {"Session 'nohost' has empty hostname, skipping", "3 non-SSH sessions skipped (RDP, SFTP, etc.)"},
};

TEST(MobaxtermReader, Fixtures) {
    const std::pair<const char*, Expected> cases[] = {
        {"moba/basic-cp1252.mxtsessions", moba_basic},
        {"moba/basic-utf16le.mxtsessions", moba_basic},
        {"moba/basic-utf8bom.mxtsessions", moba_basic},
        {"moba/sections.ini",
         {{"c|c.example.com|22||password|-", "d|d.example.com|22||password|-"}, {}}},
    };
    // parse_mobaxterm gets the raw bytes because it picks the character set itself. The SecureCRT
    // and CSV tables below decode to text before they call their reader.
    for (const auto& [file, expected] : cases) expect_result(parse_mobaxterm(read_bytes(import_fixture(file))), expected, file);
}

TEST(MobaxtermReader, Utf8WithoutByteOrderMarkIsReadAsWindows1252) {
    const auto result = parse_mobaxterm(read_bytes(import_fixture("moba/basic-utf8.mxtsessions")));
    // ASSERT, not EXPECT: the next lines index into the vector and must not run on a shorter one.
    ASSERT_EQ(result.candidates.size(), moba_basic.candidates.size());
    // The two UTF-8 bytes of the accented letter are read as two characters: C3 becomes U+00C3 (C3
    // 83) and A9 becomes U+00A9 (C2 A9). ASCII fields such as the host come through unchanged.
    EXPECT_EQ(result.candidates[2].name, "caf\xC3\x83\xC2\xA9");  // "café" as mojibake
    EXPECT_EQ(result.candidates[0].host, "10.0.0.1");
}

TEST(SecureCrtReader, Fixtures) {
    // An error does not discard what was read before it: the deep and mismatched documents each
    // give their first session plus one warning. In the basic case the session name keeps "&amp;"
    // as written while the host has it resolved, since names come from raw attributes and values
    // from element text.
    const std::pair<const char*, Expected> cases[] = {
        {"securecrt/basic.xml",
         {{
              "first-tree|first.example.com|22||password|-",
              "web1|web1.example.com|22|deploy|key|C:\\Keys\\web1.ppk|Prod/Web",
              "decimal|dec.example.com|16||password|-|Prod",
              "hex|hex.example.com|31||password|-|Prod",
              "toolarge|big.example.com|22||password|-|Prod",
              "emptyform|e.example.com|22||password|-",
              "a&amp;b|a&b.example.com|22||password|-",
              "inner|inner.example.com|22||password|-|Sessions",
          },
          {"2 non-SSH sessions skipped (non-SSH2 protocol)"}}},
        // Nothing of the document type is expanded or read; unresolvable values drop out.
        {"securecrt/hostile-billion-laughs.xml", {{"kept|kept.example.com|22||password|-"}, {}}},
        {"securecrt/hostile-deep.xml",
         {{"first|first.example.com|22||password|-"}, {"XML file too complex (possible XML bomb)"}}},
        {"securecrt/hostile-mismatch.xml",
         {{"ok|ok.example.com|22||password|-"},
          {"XML parse error: end tag </dword> does not match <string> at line 3"}}},
        {"securecrt/hostile-refs.xml",
         {{"numeric|host|22||password|-", "dup|dup.example.com|22||password|-"}, {}}},
    };
    for (const auto& [file, expected] : cases)
        expect_result(parse_securecrt(decode_utf8_without_bom(read_bytes(import_fixture(file)))), expected, file);
}

TEST(SecureCrtReader, DepthAndElementLimitsAtTheBoundAndOnePast) {
    // Builds a document whose session key sits at exactly the given depth. For depth 5 the loop
    // adds two "f" keys, so VanDyke is 1, Sessions 2, the fillers 3 and 4, and "s" is 5. Depth
    // must be at least 3, the level of a session directly under Sessions.
    auto nested = [](std::size_t depth) {
        // VanDyke, Sessions, then keys down to depth; the innermost is a session.
        std::string s = "<VanDyke><key name=\"Sessions\">";
        for (std::size_t i = 2; i < depth - 1; ++i) s += "<key name=\"f\">";
        s += "<key name=\"s\"><string name=\"Hostname\">h</string></key>";
        // Must run as often as the opening loop, or the document would fail on a mismatched end
        // tag instead of testing the depth limit.
        for (std::size_t i = 2; i < depth - 1; ++i) s += "</key>";
        return s + "</key></VanDyke>";
    };
    // The string element sits at depth + 1.
    EXPECT_EQ(parse_securecrt(nested(securecrt_max_depth - 1)).candidates.size(), 1u);
    // One level more puts the string element at securecrt_max_depth + 1, the first depth that is
    // refused.
    EXPECT_EQ(parse_securecrt(nested(securecrt_max_depth)).warnings,
              Lines{"XML file too complex (possible XML bomb)"});

    auto wide = [](std::size_t starts) {
        // Four starts before the filler: VanDyke, Sessions, s, string.
        std::string s = "<VanDyke><key name=\"Sessions\"><key name=\"s\"><string name=\"Hostname\">h</string></key>";
        // Empty elements raise the element count without raising the depth, so only the count
        // limit can trip. wide(6) adds two of them.
        for (std::size_t i = 4; i < starts; ++i) s += "<x/>";
        return s + "</key></VanDyke>";
    };
    const auto at_limit = parse_securecrt(wide(securecrt_max_elements));
    EXPECT_TRUE(at_limit.warnings.empty());
    const auto past = parse_securecrt(wide(securecrt_max_elements + 1));
    EXPECT_EQ(past.warnings, Lines{"XML file too complex (possible XML bomb)"});
    // The session closes before the fillers begin, so it survives the limit being hit.
    EXPECT_EQ(summaries(past.candidates), Lines{"s|h|22||password|-"});
}

TEST(SshConfigReader, FixtureAndByteOrderMark) {
    const Expected expected{{
                                "web|10.0.0.5|2222|deploy|password|-",
                                "alias-only|alias-only|22|solo|password|-",
                                "a b|a b|22||password|-",
                                "keyed|k.example.com|22||key|~/.ssh/second",
                                "matched|m.example.com|2201||password|-",
                                "last|last|2022|\"quoted user\"|password|-",
                            },
                            {}};
    const std::string plain = read_bytes(import_fixture("ssh/config"));
    // Given without decoding, since this copy carries no mark; the second call must give the same
    // result after decoding.
    expect_result(parse_ssh_config(plain), expected, "config");
    // The same file with a UTF-8 byte-order mark and CRLF line ends.
    expect_result(parse_ssh_config(decode_utf8_without_bom(read_bytes(import_fixture("ssh/config-bom.conf")))), expected,
                  "config-bom.conf");
}

// What OpenSSH's own client makes of one alias of a configuration file.
std::map<std::string, std::string> ssh_g(const std::filesystem::path& config, const std::string& alias) {
    // -G prints the resolved settings without connecting, and -F keeps the user's and the system's
    // own configuration out. The single quotes only hold while neither the path nor the alias
    // contains one.
    const std::string command = "ssh -G -F '" + config.string() + "' '" + alias + "' 2>&1";
    std::map<std::string, std::string> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty map makes the caller's hostname check fail, so a missing pipe can't pass as
    // agreement.
    if (!pipe) return out;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), pipe)) {
        std::string text(line.data());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto blank = text.find(' ');
        // emplace keeps the first value of a key that is printed more than once.
        if (blank != std::string::npos) out.emplace(text.substr(0, blank), text.substr(blank + 1));
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

TEST(SshConfigReader, AgreesWithOpenSshOnSimpleEntries) {
    const auto config = import_fixture("ssh/simple.conf");
    const auto result = parse_ssh_config(read_bytes(config));
    // Also keeps the loop from passing over an empty list.
    ASSERT_EQ(result.candidates.size(), 3u);
    for (const auto& candidate : result.candidates) {
        auto oracle = ssh_g(config, candidate.name);
        EXPECT_EQ(oracle.count("hostname"), 1u) << candidate.name;
        EXPECT_EQ(candidate.host, oracle["hostname"]) << candidate.name;
        // ssh prints the local user when an entry sets none, so each entry of this fixture needs
        // its own User line to agree.
        EXPECT_EQ(candidate.username, oracle["user"]) << candidate.name;
        EXPECT_EQ(std::to_string(candidate.port), oracle["port"]) << candidate.name;
    }
}

TEST(CsvReader, Fixtures) {
    // Header-only input is silent while an empty file warns. A key path is kept even when the
    // row's auth type ends up as password, and a row without a name takes its host as the name.
    const std::pair<const char*, Expected> cases[] = {
        {"csv/basic.csv",
         {{"Production Web|web.example.com|22|deploy|key|~/.ssh/id_ed25519", "Database|db.example.com|5432|admin|password|-"},
          {}}},
        {"csv/header-only.csv", {{}, {}}},
        {"csv/empty.csv", {{}, {"CSV file is empty"}}},
        {"csv/bad-lines.csv",
         {{
              "ok|ok.example.com|22||password|-",
              "keyupper|k.example.com|22|kim|key|/keys/k",
              "sshkey|s.example.com|22|sam|password|/keys/s",
              "Smith, John|j.example.com|2222|john|password|/keys/j",
              "hostonly.example.com|hostonly.example.com|22||password|-",
          },
          {"Line 4 is malformed (too few fields)", "Line 5 has empty host, skipping"}}},
    };
    for (const auto& [file, expected] : cases)
        expect_result(parse_csv(decode_utf8_without_bom(read_bytes(import_fixture(file)))), expected, file);
}

TEST(CsvReader, EdgeLines) {
    // A header without a line feed has no data lines; KELVIN SIGN lowers to "k".
    expect_result(parse_csv("name,host"), {{}, {}}, "header only, no LF");
    // The literal is split after \xAA because the hex escape would otherwise swallow the following
    // E. The one-column header doesn't matter: fields are taken by position.
    expect_result(parse_csv("h\nk,h.example.com,22,u,\xE2\x84\xAA" "EY,/k\n"), {{"k|h.example.com|22|u|key|/k"}, {}},
                  "kelvin");
}

}  // namespace
