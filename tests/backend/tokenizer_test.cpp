// Our cl100k_base counter against the npm package `tiktoken`, run in the test as the oracle.
#include "ai/tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ai = tarnowick::ai;
namespace fs = std::filesystem;

namespace {

// The name labels failures through SCOPED_TRACE; the text is the exact byte sequence handed to the
// tokenizer, so it may hold control characters or, outside the corpus, ill-formed UTF-8.
struct Case {
    std::string name;
    std::string text;
};

// Reserves the final size first, so the long runs are built without reallocating; n of 0 gives an
// empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// Used by corpus() alone, where the expected ids come from the oracle. Editing it needs no new
// pinned count, unlike the longer prompt in KnownCountsOfTheFixedTexts.
const char* system_prompt_like =
    "You are a Linux/Unix terminal assistant embedded in an SSH client application.\n"
    "Your role is to help users with:\n"
    "- Translating natural language into shell commands\n\n"
    "Rules:\n- Warn about destructive commands (rm -rf, dd, etc.)";

// Seeded mixtures of the character classes the pre-tokenizer tells apart.
std::vector<Case> random_cases() {
    // Each entry is complete UTF-8, so any concatenation stays valid. The corpus relies on this:
    // the JSON dump in oracle() throws on ill-formed text, and the round trip expects decode() to
    // return a value.
    const std::vector<std::string> pool = {
        "a", "Z", "q", "é", "ß", "Ω", "ж", "中", "文", "の", "한", "ア", "1", "7", "٣", "Ⅻ", "½", " ", "  ",
        "\t", "\n", "\r\n", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "\ufeff", "\u180e", "'", "'s",
        "'LL", "'Re", "\"", "=", "-", "_", "#", "!", "?", ".", ",", "(", ")", "{", "}", "<|", "|>", "/",
        "\\", "$", "😀", "👍🏽", "\u200d", "e\u0301", "ا", "ש", "ह", "ก", "\U0001F1E9\U0001F1EA", "\u0300"};
    // The fixed seed and the plain modulo below keep the cases identical between runs and standard
    // libraries; a standard distribution could map the same engine output differently.
    std::mt19937 rng(20240611);
    std::vector<Case> out;
    for (int i = 0; i < 150; ++i) {
        // The length is 1 to 40 pool entries, not bytes: an entry such as an emoji with a skin
        // tone is 8 bytes long.
        const std::size_t len = 1 + rng() % 40;
        std::string s;
        for (std::size_t k = 0; k < len; ++k) s += pool[rng() % pool.size()];
        out.push_back({"random " + std::to_string(i), s});
    }
    return out;
}

// Fixed edge cases, one long random word, then the 150 seeded mixtures. The result is the same on
// each call, and its texts must be valid UTF-8 because they travel to the oracle as JSON.
std::vector<Case> corpus() {
    std::vector<Case> c = {
        {"empty", ""},
        {"english", "The quick brown fox jumps over the lazy dog. It's 5 o'clock somewhere, isn't it?"},
        {"system prompt", system_prompt_like},
        {"contractions lower", "I'm sure you're right: we've seen it, they'll see, he'd go, it's done, don't"},
        {"contractions upper", "I'M SURE YOU'RE RIGHT, WE'VE SEEN, THEY'LL SEE, HE'D GO, IT'S DONE, DON'T"},
        {"contractions mixed", "he'S she'Ll we'rE you'Ve I'M it'D 'T"},
        {"long s after apostrophe", "x'\u017f 'ſ y'ſt"},
        {"digits", "1 12 123 1234 12345 123456 1234567 3.14159 x2023y 0x7fff 1,000,000"},
        {"other numerals", "٣٤٥ ⅫⅣ ½¾ ²³"},
        {"leading and trailing spaces", "   leading and trailing   "},
        {"crlf", "line one\r\nline two\r\n\r\nend\r"},
        {"tabs", "\tindented\n\t\tdeeper\n  \t mixed"},
        {"spaces before newline", "a  \n  b   \n\n\n   c\n"},
        {"only newlines", "\n\n\n\n"},
        {"nbsp and ideographic space", "a\u00a0b \u00a0 c\u3000d\u3000"},
        {"line separator", "a\u2028b\u2029c"},
        {"next line", "a  \u0085\nb\u0085c"},
        {"bom", "a \ufeffb\ufeff"},
        {"mongolian vowel separator", "a\u180eb a \u180e b \u180e\u0627 x\u180e\u180e\u0627\u180e\n\u180e"},
        {"shell", "$ sudo journalctl -u sshd --since '1 hour ago' | grep -E 'Failed|Invalid' | awk '{print $11}'"},
        {"cpp", "template <typename T>\nstd::vector<T> f(const T& x) {\n    return {x, x};  // two\n}\n"},
        {"python", "def main():\n    for i in range(10):\n        print(f\"{i:>4}\")\n\nif __name__ == '__main__':\n    main()\n"},
        {"json", "{\"key\": [1, 2.5, null, true], \"nested\": {\"a\": \"b\"}}"},
        {"html", "<div class=\"x\"><a href='/p?q=1&r=2'>link</a></div>"},
        {"log lines", "Dec 16 10:28:00 host kernel: [12345.678] EXT4-fs (sda1): mounted filesystem\n"},
        {"chinese", "我们今天去公园散步，天气非常好。然后我们吃了午饭。"},
        {"japanese", "東京は日本の首都です。ひらがなとカタカナも使います。"},
        {"korean", "안녕하세요, 만나서 반갑습니다."},
        {"long cjk run", repeat("中华人民共和国", 40)},
        {"emoji", "👍 👍🏽 😀😀 🇩🇪🇫🇷 ❤️"},
        {"zwj family", "👨\u200d👩\u200d👧\u200d👦 and 🏳️\u200d🌈"},
        {"combining marks", "e\u0301 a\u0300\u0301 Å"},
        {"arabic and hebrew", "مرحبا بالعالم שלום עולם"},
        {"devanagari and thai", "नमस्ते दुनिया สวัสดีชาวโลก"},
        {"special tokens", "<|endoftext|>"},
        {"special inside text", "before<|endoftext|>after <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>z<|endofprompt|>"},
        {"almost special", "<|endoftext| <|endoftext <|fim_prefix| |> <||>"},
        {"adjacent specials", "<|endoftext|><|endoftext|>"},
        {"unicode 15 letters", "a\U00031350b \U0001E030x \U00011F04y"},
        {"20000 equals", repeat("=", 20000)},
        {"dashes", repeat("-", 5000)},
        {"spaces", repeat(" ", 3000) + "x"},
        {"newlines", repeat("\n", 1000)},
        {"alternating letters", repeat("ab", 2000)},
        {"digits run", repeat("0123456789", 300)},
        {"equals and spaces", repeat("= ", 1000)},
        {"progress bar", "[" + repeat("#", 300) + repeat(".", 200) + "] 60%"},
        {"long word", repeat("pneumonoultramicroscopicsilicovolcanoconiosis", 20)},
        {"hash context", repeat("#", 30000)},
        {"emoji run", repeat("😀", 500)},
    };
    // A generator of its own, so changing this word does not shift the sequence that
    // random_cases() draws.
    std::mt19937 rng(7);
    std::string letters;
    for (int i = 0; i < 10000; ++i) letters += static_cast<char>('a' + rng() % 26);
    c.push_back({"random letters", letters});
    for (auto& r : random_cases()) c.push_back(std::move(r));
    return c;
}

// Makes invisible or ill-formed text readable in failure messages. Output stops after 80 bytes
// (160 digits), so a 30000-byte case does not flood the log; the cut may fall inside a character,
// which does no harm in hex.
std::string to_hex(std::string_view s) {
    std::string out;
    char buf[4];
    // Iterating as unsigned char matters: where char is signed, 0xff would be promoted to -1 and
    // printed as more than two digits.
    for (unsigned char ch : s.substr(0, 80)) {
        std::snprintf(buf, sizeof buf, "%02x", ch);
        out += buf;
    }
    return out;
}

// Gives each test a scratch directory that also serves as HOME, for this process and for the node
// child, which inherits the environment. The oracle's input file lives there too, so it goes away
// with the directory.
class TokenizerOracle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("tokenizer_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Ids for each text from the npm package, through node.
    std::vector<std::vector<std::uint32_t>> oracle(const std::vector<Case>& cases) {
        // Array order is the only link between question and answer: entry i of the result belongs
        // to cases[i].
        nlohmann::json texts = nlohmann::json::array();
        for (const auto& c : cases) texts.push_back(c.text);
        const fs::path input = dir_ / "texts.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before node opens it.
        std::ofstream(input) << texts.dump();
        const std::string cmd = std::string("node '") + TARNOWICK_SOURCE_DIR + "/tests/fixtures/tiktoken_oracle.mjs' '" +
                                input.string() + "'";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        // Failures here and below return an empty list, which the caller's size check turns into a
        // test failure.
        if (pipe == nullptr) return {};
        std::string out;
        char buf[65536];
        // Reads to end of file before pclose(), so a large answer cannot leave the child blocked
        // on a full pipe.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        const int status = ::pclose(pipe);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and this
        // function has one to return. A shell that cannot find node also ends up here, with a
        // non-zero status.
        EXPECT_EQ(status, 0) << "the oracle failed: " << cmd;
        // The false argument makes malformed JSON come back as a discarded value instead of an
        // exception.
        auto parsed = nlohmann::json::parse(out, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_array()) return {};
        return parsed.get<std::vector<std::vector<std::uint32_t>>>();
    }

    fs::path dir_;
};

TEST_F(TokenizerOracle, IdsAndCountsMatchTiktokenOnTheCorpus) {
    const auto cases = corpus();
    const auto expected = oracle(cases);
    // Must stop the test here, since the loop indexes expected by the position in cases.
    ASSERT_EQ(expected.size(), cases.size()) << "no usable answer from the oracle";
    const ai::Tokenizer& tok = ai::get_tokenizer();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + " (hex " + to_hex(cases[i].text) + ")");
        const auto ids = tok.encode(cases[i].text);
        EXPECT_EQ(ids, expected[i]);
        // Counting is checked separately from encode(), so the two entry points cannot drift apart
        // unnoticed.
        EXPECT_EQ(ai::count_tokens(cases[i].text), expected[i].size());
        const auto back = tok.decode(ids);
        // ASSERT protects the dereference below; a refusal ends the whole test, not just this
        // case.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, cases[i].text);
    }
}

TEST(Tokenizer, KnownCountsOfTheFixedTexts) {
    // Pinned as well as checked against the oracle above, because the budget depends on them.
    const std::string system_prompt =
        "You are a Linux/Unix terminal assistant embedded in an SSH client application.\n"
        "Your role is to help users with:\n"
        "- Translating natural language into shell commands\n"
        "- Explaining errors and suggesting fixes\n"
        "- Analyzing logs and system output\n"
        "- Writing scripts and configuration files\n"
        "\n"
        "Rules:\n"
        "- Be concise and direct\n"
        "- Always show the exact command to run\n"
        "- Wrap commands in code blocks\n"
        "- Warn about destructive commands (rm -rf, dd, etc.)\n"
        "- If a command needs sudo, mention it\n"
        "- When unsure, ask for clarification rather than guessing";
    // Guards the pinned count: an accidental edit to the text shows up as a changed byte length,
    // not as a puzzling token mismatch.
    ASSERT_EQ(system_prompt.size(), 531u);
    EXPECT_EQ(ai::count_tokens(system_prompt), 114u);
    // The marker counts as one special token, not as the several pieces its punctuation and
    // letters would give as ordinary text.
    EXPECT_EQ(ai::count_tokens("<|endoftext|>"), 1u);
    EXPECT_EQ(ai::count_tokens(""), 0u);
}

TEST(Tokenizer, WorstCaseInputsStayNearLinear) {
    // Generous bounds: a quadratic merge or special-token scan needs seconds on these.
    const Case cases[] = {
        {"20000 equals", std::string(20000, '=')},
        {"100 KB of '#'", std::string(100000, '#')},
        {"100 KB of spaces", std::string(100000, ' ')},
        {"300 KB of special tokens", repeat("<|endoftext|>", 23000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the encoding step is timed; the round trip below falls outside the measurement. The
        // last case is 23000 markers of 13 bytes, 299000 bytes in all.
        const auto start = std::chrono::steady_clock::now();
        const auto ids = ai::get_tokenizer().encode(c.text);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ai::get_tokenizer().decode_bytes(ids), c.text);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000);
    }
}

TEST(Tokenizer, ThreadsShareOneInstanceAndGetTheSameIds) {
    const auto cases = corpus();
    std::vector<std::vector<std::uint32_t>> reference;
    // The reference ids are computed before any thread starts, so the threads only read them.
    for (const auto& c : cases) reference.push_back(ai::get_tokenizer().encode(c.text));
    std::vector<std::thread> threads;
    // One slot per thread in both vectors: no two threads write the same element, so no lock or
    // atomic is needed.
    std::vector<int> mismatches(8, 0);
    std::vector<const ai::Tokenizer*> seen(8, nullptr);
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop changes t while earlier threads are
        // still running.
        threads.emplace_back([&, t] {
            seen[t] = &ai::get_tokenizer();
            for (std::size_t i = 0; i < cases.size(); ++i) {
                if (seen[t]->encode(cases[i].text) != reference[i]) ++mismatches[t];
            }
        });
    }
    // Joining first makes the threads' writes visible and keeps the checks on the main thread.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(seen[t], &ai::get_tokenizer());
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

TEST(Tokenizer, DecodeRefusesACharacterSplitBetweenTokens) {
    const ai::Tokenizer& tok = ai::get_tokenizer();
    const auto ids = tok.encode("\U00031350");  // a rare character: one token per byte
    // With a single token there would be no split to test. At one token per byte the character is
    // F0 B1 8D 90: dropping the last token leaves an incomplete sequence, dropping the first
    // leaves a stray continuation byte.
    ASSERT_GT(ids.size(), 1u);
    EXPECT_FALSE(tok.decode(std::span(ids).first(ids.size() - 1)).has_value());
    EXPECT_FALSE(tok.decode(std::span(ids).last(ids.size() - 1)).has_value());
    EXPECT_EQ(tok.decode(ids), std::optional<std::string>("\U00031350"));
}

TEST(Tokenizer, IllFormedUtf8IsEncodedByteForByte) {
    const ai::Tokenizer& tok = ai::get_tokenizer();
    // In order: a byte that never occurs in UTF-8, a lone lead byte, a truncated sequence, a
    // surrogate, an overlong slash, a value above U+10FFFF and stray continuation bytes. The first
    // literal is split because the hex escape would otherwise swallow "def".
    const std::vector<std::string> inputs = {
        "abc\xff" "def", "\xc3", "x\xe4\xb8", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "ok \x80\x80 ok"};
    for (const auto& in : inputs) {
        SCOPED_TRACE(to_hex(in));
        EXPECT_FALSE(ai::is_valid_utf8(in));
        const auto ids = tok.encode(in);
        // Ill-formed input loses nothing: decode_bytes() returns the exact bytes, while decode()
        // below refuses them because its result must be valid UTF-8.
        EXPECT_EQ(tok.decode_bytes(ids), in);
        EXPECT_FALSE(tok.decode(ids).has_value());
    }
}

TEST(Tokenizer, Utf8Validation) {
    // The valid rows sit on the edges of each sequence length, such as U+0080 and U+07FF for two
    // bytes. The invalid rows lie just past them: E0 9F BF is an overlong U+07FF, ED BF BF is the
    // surrogate U+DFFF, and the last ones are stray or truncated.
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},           {"plain", true},          {"\xc2\x80", true},          {"\xdf\xbf", true},
        {"\xe0\xa0\x80", true}, {"\xef\xbf\xbf", true},  {"\xf0\x90\x80\x80", true},  {"\xf4\x8f\xbf\xbf", true},
        {"\xc1\xbf", false},    {"\xe0\x9f\xbf", false}, {"\xed\xbf\xbf", false},     {"\xf0\x8f\xbf\xbf", false},
        {"\xf5\x80\x80\x80", false}, {"\x80", false},    {"\xe2\x82", false},          {"a\xc2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::is_valid_utf8(c.bytes), c.valid) << to_hex(c.bytes);
}

}  // namespace
