#include "ai/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace tarnowick::ai;

// Credential-shaped fixtures are put together at run time so that repository secret scanners
// do not flag this file. None of them is a real credential.
std::string rep(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}
std::string letters(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}
std::string alnum(std::size_t n) {
    static constexpr std::string_view set = "Ab3dE6gH9k";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += set[i % set.size()];
    return out;
}
std::string upper_digits(std::size_t n) {
    static constexpr std::string_view set = "QZ7R2MX4";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += set[i % set.size()];
    return out;
}
std::string aws_id(std::size_t total) { return std::string("AK") + "IA" + upper_digits(total - 4); }
std::string gh_token(char type, std::size_t total) {
    return std::string("gh") + type + "_" + alnum(total - 4);
}
std::string gh_fine(std::size_t total) {
    return std::string("github") + "_pat_" + alnum(total - 11);
}
std::string sk_key(std::size_t after) { return std::string("sk") + "-" + alnum(after); }
std::string slack(char type, std::size_t after) {
    return std::string("xo") + "x" + type + "-" + alnum(after);
}
std::string jwt_head() { return std::string("ey") + "J"; }

const std::string R = "[REDACTED]";

struct Row {
    std::string what;
    std::string in;
    std::string out;  // equal to `in` where the text must come back unchanged
};

Row same(std::string what, std::string text) { return {std::move(what), text, text}; }

// The position of the first differing byte, so that a failure names no fixture credential.
std::size_t first_difference(const std::string& a, const std::string& b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(m.first - a.begin());
}

void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        const auto got = redact_secrets(row.in);
        EXPECT_TRUE(got == row.out) << row.what << ": output differs at byte "
                                    << first_difference(got, row.out) << " (got "
                                    << got.size() << " bytes, want " << row.out.size() << ")";
    }
}

TEST(RedactSecrets, KeyBlocks) {
    const std::string body = "\nb3BlbnNzaC1rZXktdjEAAAAA\n";
    expect_rows({
        {"key block between text",
         "pre\n-----BEGIN OPENSSH PRIVATE KEY-----" + body +
             "-----END OPENSSH PRIVATE KEY-----\npost",
         "pre\n" + R + "\npost"},
        {"text before the marker on its line stays",
         "key: -----BEGIN RSA PRIVATE KEY-----" + body + "-----END RSA PRIVATE KEY-----",
         "key: " + R},
        // The end line runs to its line feed, so its carriage return goes with the block.
        {"CRLF marker lines",
         "pre\r\n-----BEGIN RSA PRIVATE KEY-----\r\nAAAA\r\n-----END RSA PRIVATE KEY-----\r\npost",
         "pre\r\n" + R + "\npost"},
        {"public key block", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----", R},
        {"unterminated block takes the rest", "x -----BEGIN RSA PRIVATE KEY-----\nAAAA\nmore",
         "x " + R},
        {"begin line as the last line", "a\n-----BEGIN EC PRIVATE KEY-----", "a\n" + R},
        {"block closed by a certificate end line takes the rest",
         "a\n-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END CERTIFICATE-----\nmore", "a\n" + R},
        same("certificate stays",
             "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"),
        {"certificate then key",
         "-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n"
         "-----BEGIN DSA PRIVATE KEY-----\nK\n-----END DSA PRIVATE KEY-----",
         "-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n" + R},
        {"two blocks",
         "k1\n-----BEGIN A KEY-----\nx\n-----END A KEY-----\nmid\n"
         "-----BEGIN B KEY-----\ny\n-----END B KEY-----",
         "k1\n" + R + "\nmid\n" + R},
        {"PGP key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n"
         "-----END PGP PRIVATE KEY BLOCK-----\nafter",
         R + "\nafter"},
        same("PGP signature stays",
             "-----BEGIN PGP SIGNATURE-----\niQEz\n-----END PGP SIGNATURE-----"),
        same("marker line with text after KEY-----",
             "-----BEGIN RSA PRIVATE KEY----- x\nAAAA\n-----END RSA PRIVATE KEY-----"),
        same("marker without its blank", "-----BEGINRSA PRIVATE KEY-----\nAAAA\n"),
        same("several begin markers on a line that is no key line",
             "-----BEGIN -----BEGIN X -----BEGIN\n-----END X KEY-----"),
    });
}

TEST(RedactSecrets, KeywordAssignments) {
    expect_rows({
        {"colon and a word", "password: hunter2", "password: " + R},
        {"double quotes stay", "password: \"hunter2\"", "password: \"" + R + "\""},
        {"keyword inside a longer name", "export DB_PASSWORD=s3cr3t", "export DB_PASSWORD=" + R},
        {"keyword in any case", "GITHUB_TOKEN = abc", "GITHUB_TOKEN = " + R},
        {"line feed kept", "passwd=abc\nnext", "passwd=" + R + "\nnext"},
        same("nothing after the separator", "password="),
        same("only white space after the separator", "password=   \n"),
        same("no separator after the keyword", "max_tokens: 100"),
        {"keyword then separator inside a word", "max_token=4096", "max_token=" + R},
        {"two assignments on one line", "password=x  token=y", "password=" + R + "  token=" + R},
        {"only the first word of an unquoted value", "password = a b", "password = " + R + " b"},
        {"a later keyword inside the value is part of it", "password=token=abc", "password=" + R},
        {"longer keyword at the same start", "aws_secret_access_key = AbC/12+x",
         "aws_secret_access_key = " + R},
        {"api key forms", "api_key=1a api-key: 2b apikey = 3c gh_pat=4d",
         "api_key=" + R + " api-key: " + R + " apikey = " + R + " gh_pat=" + R},
        {"placeholder then a real value nested in it", "password=<password=x>",
         "password=<password=" + R},
        {"bearer with 20 letters", "Authorization: Bearer " + letters(20),
         "Authorization: Bearer " + R},
        {"bearer with a digit", "Authorization: Bearer abc123", "Authorization: Bearer " + R},
        same("bearer with 19 letters", "Authorization: Bearer " + letters(19)),
        same("basic with a short letters-only value", "Authorization: Basic dXNlcjpwYXNz"),
        same("scheme word alone", "Authorization: Bearer"),
        same("scheme word and a placeholder", "Authorization: Bearer $TOKEN"),
        {"scheme value with trailing punctuation",
         "authorization: digest abc123;", "authorization: digest " + R},
        {"token scheme in a quoted header", "-H 'Authorization: token " + gh_token('p', 40) + "'",
         "-H 'Authorization: token " + R + "'"},
        {"text between values is masked, values are not",
         "postgres://u:pw@h password=x " + aws_id(20) + " token=" + aws_id(20),
         "postgres://u:" + R + "@h password=" + R + " " + R + " token=" + R},
        {"non-ASCII value", "password: pässwörd", "password: " + R},
        // Quoted keys, as in JSON and Python dictionaries.
        {"JSON object", "{\"password\": \"hunter2\", \"user\": \"bob\"}",
         "{\"password\": \"" + R + "\", \"user\": \"bob\"}"},
        {"single-quoted key", "'secret' : 'abc'", "'secret' : '" + R + "'"},
        {"quoted authorization header", "\"Authorization\": \"Bearer " + letters(24) + "\"",
         "\"Authorization\": \"Bearer " + R + "\""},
        // A quoted value runs to its closing quote on the same line.
        {"quoted value with blanks", "password = \"correct horse battery\" # note",
         "password = \"" + R + "\" # note"},
        {"quoted value then punctuation", "password=\"abc\";", "password=\"" + R + "\";"},
        {"quoted scheme value with blanks", "Authorization: Bearer \"abc def\"",
         "Authorization: Bearer \"" + R + "\""},
        same("quoted placeholder with blanks", "password = \"<your password>\""),
        same("empty quotes", "password=\"\" user=bob"),
        {"doubled quotes around the value", "password=''abc''", "password=''" + R + "''"},
        {"no closing quote on the line", "password = \"abc def\nghi\"",
         "password = \"" + R + " def\nghi\""},
    });
}

TEST(RedactSecrets, Placeholders) {
    for (const char* value :
         {"none", "NONE", "null;", "0", "1", "on", "no", "nil", "yes", "off", "true", "false",
          "undefined", "<pw>", "$DB_PASS", "$_", "${db_pass}", "${_x1}", "{{ v }}", "{{v}}",
          "your_pw", "YOUR-pw", "xxxx", "XxX", "****", "...", "###", "---", "''",
          "\"none\"", "[REDACTED]"}) {
        EXPECT_FALSE(looks_like_value(value)) << value;
        const std::string line = std::string("password=") + value;
        EXPECT_EQ(redact_secrets(line), line) << value;
    }
    for (const char* value : {"$db_pass", "$", "${}", "${1a}", "$Db", "xx", "a", "2", "<pw",
                              "xxxy", "x-x", "your", "{v}", "[redacted]", "hunter2"}) {
        EXPECT_TRUE(looks_like_value(value)) << value;
        EXPECT_EQ(redact_secrets(std::string("password=") + value), "password=" + R) << value;
    }
    EXPECT_FALSE(looks_like_value(""));
}

TEST(AssignmentValueRange, RangeLeavesQuotesOutside) {
    EXPECT_EQ(assignment_value_range("password: \"abc\"", 9), (TextRange{11, 14}));
    EXPECT_EQ(assignment_value_range("x=abc def", 2), (TextRange{2, 5}));
    EXPECT_EQ(assignment_value_range("x= Bearer abc123", 2), (TextRange{10, 16}));
    EXPECT_EQ(assignment_value_range("x=", 2), std::nullopt);
    EXPECT_EQ(assignment_value_range("x=none", 99), std::nullopt);
}

TEST(RedactSecrets, TokenShapes) {
    expect_rows({
        {"AWS key id with a full stop after it", "id " + aws_id(20) + ".", "id " + R + "."},
        same("AWS key id of 19", aws_id(19)),
        same("AWS key id of 21", aws_id(21)),
        same("AWS key id with a lower-case letter", std::string("AK") + "IA" + "abcdefghijklmnop"),
        {"GitHub classic token of 24", gh_token('p', 24), R},
        same("GitHub classic token of 23", gh_token('p', 23)),
        {"GitHub token types", gh_token('o', 30) + " " + gh_token('u', 30) + " " +
                                   gh_token('s', 30) + " " + gh_token('r', 30),
         R + " " + R + " " + R + " " + R},
        same("unknown GitHub type letter", gh_token('x', 30)),
        {"GitHub fine-grained token of 31", gh_fine(31), R},
        same("GitHub fine-grained token of 30", gh_fine(30)),
        {"secret key with 16 after the prefix", sk_key(16), R},
        same("secret key with 15 after the prefix", sk_key(15)),
        {"Slack token of 6", slack('b', 1), R},
        same("Slack token of 5", slack('b', 0)),
        same("unknown Slack type", slack('c', 10)),
        {"JWT", jwt_head() + "a.b-c.d_e", R},
        {"JWT with trailing dots", jwt_head() + "a.b.c..", R + ".."},
        same("JWT with two parts", jwt_head() + "a." + jwt_head() + "b"),
        same("JWT with an empty part", jwt_head() + "a..c"),
        same("JWT with four parts", jwt_head() + "a.b.c.d"),
        {"credential joined by other characters", "key=(" + aws_id(20) + ")'" + sk_key(20) + "'",
         "key=(" + R + ")'" + R + "'"},
        same("credential inside a longer run", "x" + aws_id(20)),
    });
}

TEST(RedactSecrets, UrlPasswordsAndBearerTokens) {
    expect_rows({
        {"user and password", "postgres://admin:pa55@db:5432/x",
         "postgres://admin:" + R + "@db:5432/x"},
        {"@ in the password", "https://a:b@c@h/p", "https://a:" + R + "@h/p"},
        {"two URLs", "http://a:b@h/ ftp://c:d@i", "http://a:" + R + "@h/ ftp://c:" + R + "@i"},
        same("user only", "https://user@h/"),
        same("empty password", "https://user:@h/"),
        same("@ after the authority", "https://h/p?u=a:b@c"),
        {"bearer then two blanks", "echo Bearer  a.b.c", "echo Bearer  " + R},
        {"whole token replaced after bearer", "\"Bearer abc123def\"", "\"Bearer " + R},
        {"bearer token of 20 letters", "bearer " + letters(20), "bearer " + R},
        same("bearer token of 19 letters", "bearer " + letters(19)),
        same("bearer placeholder", "Bearer none"),
        same("bearer flag does not cross lines", "Bearer\nabc123def"),
        same("backticks around bearer", "`Bearer` abc123def"),
        {"no-break space separates", "Bearer\u00a0abc123def", "Bearer\u00a0" + R},
        same("U+180E does not separate", "Bearer\u180eabc123def"),
        {"U+3000 and U+2028 separate", "Bearer\u3000\u2028abc123def", "Bearer\u3000\u2028" + R},
    });
}

TEST(RedactSecrets, TextWithoutSecretsIsUnchanged) {
    expect_rows({
        same("empty", ""),
        same("white space of every kind",
             "  na\xC3\xAFve\u00a0\u3000 text\t\n\n\r\n\v\f\u0085\u1680\u2000\u200a\u2028\u2029"
             "\u202f\u205f x  "),
        same("prose", "The token of the realm: see the password policy."),
        same("ill-formed UTF-8", "\xff\xfe\xc2 \xe2\x80 x\xc2"),
    });
    EXPECT_EQ(redact_secrets("\xff\xfe password=x \xc2"), "\xff\xfe password=" + R + " \xc2");
}

TEST(MaskTokens, FlagResetsPerCallOnly) {
    // Within one call a line feed is only white space; redact_secrets cuts lines first.
    EXPECT_EQ(mask_tokens("Bearer\nabc123def"), "Bearer\n" + R);
    EXPECT_EQ(mask_tokens("password=abc"), "password=abc");
}

TEST(RedactSecrets, HostileInputStaysLinear) {
    constexpr std::size_t mib = 1 << 20;
    auto fill = [&](std::string_view piece, std::string_view tail = {}) {
        return rep(piece, mib / piece.size()) + std::string(tail);
    };
    struct Case {
        const char* what;
        std::string in;
    };
    const std::vector<Case> cases = {
        {"nested placeholders", fill("password=<", ">")},
        {"nested template placeholders", fill("token={{")},
        {"placeholder values", fill("password= {{")},
        {"keyword without separator", fill("password")},
        {"keyword with long white space", fill("token" + std::string(64, ' '))},
        {"many assignments", fill("token=x ")},
        {"quoted values", fill("secret=\"")},
        {"unterminated quote", "password=`" + rep("a", mib)},
        {"quotes before separators", fill("api_key\"\"\"'")},
        {"scheme words", fill("authorization: bearer ")},
        {"begin markers on one line", fill("-----BEGIN ")},
        {"key blocks", fill("-----BEGIN X KEY-----\n-----END X KEY-----\n")},
        {"end markers", "-----BEGIN X KEY-----\n" + fill("-----END ")},
        {"URL separators", fill("a://")},
        {"URL user info", fill("x://a:b@")},
        {"JWT-like run", fill(jwt_head() + ".")},
        {"bearer words", fill("Bearer ")},
        {"ideographic spaces", fill("\u3000")},
        {"many lines", fill("password=x\n")},
        {"nested placeholders before trailing quotes",
         rep("password=<", mib / 20) + ">" + rep("\"", mib / 2)},
        {"placeholders and quoted values before trailing separators",
         rep("password=<password=\"x\"", mib / 44) + ">" + rep(";", mib / 2)},
        {"nested braces before a long name",
         rep("password=${", mib / 22) + rep("a", mib / 2) + "}"},
    };
    // Processor time, so that a loaded test machine does not fail the check; a quadratic
    // path takes tens of seconds here, a linear one tens of milliseconds.
    for (const auto& c : cases) {
        const auto start = std::clock();
        const auto out = redact_secrets(c.in);
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_LT(seconds, 1.0) << c.what;
        EXPECT_FALSE(out.empty()) << c.what;
    }
    // Spot checks that the fast paths give the full results (compared whole, not printed).
    const std::string nested = fill("password=<", ">");
    EXPECT_TRUE(redact_secrets(nested) == nested);
    EXPECT_TRUE(redact_secrets(fill("token=x ")) == rep("token=" + R + " ", mib / 8));
    EXPECT_TRUE(redact_secrets(fill("-----BEGIN X KEY-----\n-----END X KEY-----\n")) ==
                rep(R + "\n", mib / 42));
}

}  // namespace
