// Secret redaction on any text a user could send to the AI provider. Beyond "no crash":
// - a secret that the target plants on a line of its own, in one of the forms the rules
//   always catch, never reaches the output, whatever text surrounds it; the secret is made
//   from a hash of the input, so the fuzzer cannot also write it into the surrounding text;
// - the output differs from the input only where it says "[REDACTED]", and UTF-8 stays UTF-8;
// - redacting the output again changes nothing, for texts without "$", "<", "bearer" and
//   "://". The rules make that so only there: a "$NAME" placeholder whose name has a
//   credential's shape is masked into "$[REDACTED]", and a "<...>" placeholder holding an
//   assignment of its own loses its ">" to that assignment's value, and both then count as
//   values; the bearer flag and a URL's authority can span a keyword's value when the line
//   is read whole the second time, though it was read in the pieces around the value the
//   first time;
// - CPU time grows linearly with the input (the input's own pattern repeated 16 times over).

#include "ai/redaction.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ai = tarnowick::ai;
using tarnowick::fuzz::Rng;

constexpr const char* target = "redaction";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view upper_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters of `set`, with a digit among them so that no letters-only rule applies.
std::string random_text(Rng& rng, std::string_view set, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += set[rng.below(set.size())];
    out[rng.below(n)] = static_cast<char>('0' + rng.below(10));
    return out;
}

std::string random_case(Rng& rng, std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z' && rng.below(2)) c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

struct Planted {
    std::string line;
    std::vector<std::string> secrets;  // none of them may survive
};

// Credential prefixes are put together here so that secret scanners do not flag this file.
Planted plant(Rng& rng) {
    static constexpr std::array<std::string_view, 10> keywords = {
        "password", "passwd", "secret", "token", "api_key", "api-key", "apikey",
        "authorization", "secret_access_key", "gh_pat"};
    static constexpr std::array<std::string_view, 4> blanks = {"", " ", "\t", "\xE3\x80\x80"};
    static constexpr std::array<std::string_view, 4> quotes = {"", "\"", "'", "`"};
    const std::string s = random_text(rng, alnum, 24);
    switch (rng.below(11)) {
    case 0: {
        const std::string_view quote = quotes[rng.below(quotes.size())];
        std::string line = rng.below(2) ? "export DB_" : "";
        line += random_case(rng, keywords[rng.below(keywords.size())]);
        line += blanks[rng.below(blanks.size())];
        line += rng.below(2) ? "=" : ":";
        line += blanks[rng.below(blanks.size())];
        line += std::string(quote) + s + std::string(quote);
        return {line, {s}};
    }
    case 1: {
        static constexpr std::array<std::string_view, 4> schemes = {"Bearer", "basic", "DIGEST", "token"};
        return {"Authorization: " + std::string(schemes[rng.below(schemes.size())]) + " " + s, {s}};
    }
    case 2:
        return {random_case(rng, "bearer") + " " + s, {s}};
    case 3:
        return {"postgres://admin:" + s + "@db.example:5432/app", {s}};
    case 4: {
        const std::string id = random_text(rng, upper_digits, 16);
        return {std::string("AK") + "IA" + id, {id}};
    }
    case 5:
        return {std::string("gh") + "p_" + s + s.substr(0, 12), {s}};
    case 6:
        return {std::string("github") + "_pat_" + s + "_" + s, {s}};
    case 7:
        return {std::string("sk") + "-" + s, {s}};
    case 8:
        return {std::string("xo") + "xb-" + s, {s}};
    case 9: {
        const std::string a = random_text(rng, alnum, 12), b = random_text(rng, alnum, 12);
        return {std::string("ey") + "J" + a + "." + b + "." + s, {a, b, s}};
    }
    default: {
        const std::string kind = rng.below(2) ? "OPENSSH PRIVATE" : "EC PRIVATE";
        const std::string dashes = "-----";
        return {dashes + "BEGIN " + kind + " KEY" + dashes + "\n" + s + "\n" + dashes + "END " + kind + " KEY" + dashes,
                {s}};
    }
    }
}

bool contains_ci(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string out = ai::redact_secrets(text);
    CHECK(out == text || out.find(ai::redacted_marker) != std::string::npos, "changed without a marker");
    if (tarnowick::fuzz::is_utf8(text)) CHECK(tarnowick::fuzz::is_utf8(out), "UTF-8 became ill-formed");
    if (text.find_first_of("$<") == std::string_view::npos && text.find("://") == std::string_view::npos &&
        !contains_ci(text, "bearer")) {
        CHECK(ai::redact_secrets(out) == out, "a second redaction changed the output");
    }

    Rng rng(tarnowick::fuzz::hash_of(text));
    const Planted planted = plant(rng);
    const std::size_t at = rng.below(size + 1);
    const std::string with_secret =
        std::string(text.substr(0, at)) + "\n" + planted.line + "\n" + std::string(text.substr(at));
    const std::string redacted = ai::redact_secrets(with_secret);
    for (const std::string& secret : planted.secrets) {
        CHECK(redacted.find(secret) == std::string::npos, "a planted secret survived");
    }

    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) { (void)ai::redact_secrets(t); });
    return 0;
}
