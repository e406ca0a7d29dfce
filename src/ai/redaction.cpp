#include "ai/redaction.hpp"

#include <algorithm>
#include <array>
#include <memory>

// Everything here works on bytes. Keywords and markers are ASCII, lowering touches ASCII
// letters only (so offsets found in a lowered copy hold in the original), and white space is
// decoded from UTF-8 where it is multi-byte. Every scan either consumes its text or is looked
// up in a table built once per line, so hostile input (long lines of repeated keywords,
// markers or quotes) stays linear.

namespace tarnowick::ai {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::array<std::string_view, 10> keywords = {
    "password", "passwd", "secret", "token", "api_key", "api-key", "apikey",
    "authorization", "secret_access_key", "gh_pat"};

constexpr std::array<std::string_view, 4> scheme_words = {"token", "basic", "digest", "bearer"};

constexpr std::array<std::string_view, 12> placeholder_words = {
    "0", "1", "on", "no", "nil", "yes", "off", "true", "null", "none", "false", "undefined"};

// A bearer token or scheme value made only of letters and shorter than this is taken for
// prose ("Bearer token", "Basic auth"), not a credential.
constexpr std::size_t min_letters_only_secret = 20;

// Bytes of the Unicode white-space character that starts at `i`, or 0.
std::size_t ws_len(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c >= 9 && c <= 13) || c == ' ' ? 1 : 0;
    auto at = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;           // U+0085, U+00A0
    if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;           // U+1680
    if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;           // U+3000
    if (c == 0xE2) {
        const auto b1 = at(1), b2 = at(2);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    return 0;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
bool is_shape_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

bool all_letters(std::string_view text) { return all_of(text, is_letter); }

bool is_scheme_word(std::string_view text) {
    return std::any_of(scheme_words.begin(), scheme_words.end(),
                       [&](std::string_view w) { return iequals(text, w); });
}

struct Span {
    std::size_t b = 0;
    std::size_t e = 0;
    std::size_t size() const { return e - b; }
    bool empty() const { return b == e; }
};

// Character classes whose runs are looked up backwards from the end of a value.
enum class Run { quote, semi, upper, ident, repeat, count };

// One text (a line or a token) with the scans the value rules need. Tokens nested in one long
// token (a keyword repeated without white space) share its end, so the end of a token is
// remembered and runs ending at a position come from tables rather than rescans.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::string_view text() const { return s_; }

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size()) {
            const auto w = ws_len(s_, i);
            if (w == 0) break;
            i += w;
        }
        return i;
    }

    // First white space at or after `a`, or the end.
    std::size_t run_end(std::size_t a) {
        if (run_memo_valid_ && run_memo_.b <= a && a <= run_memo_.e) return run_memo_.e;
        auto i = a;
        while (i < s_.size() && ws_len(s_, i) == 0) ++i;
        run_memo_ = {a, i};
        run_memo_valid_ = true;
        return i;
    }

    // Start of the longest run of `kind` characters that ends at `t`. The table for a kind is
    // built on first use: tokens nested in one long token share their end, and a memo of the
    // last few ends can be defeated by interleaving, a table cannot.
    std::size_t back_run(Run kind, std::size_t t) {
        auto& starts = back_runs_[static_cast<std::size_t>(kind)];
        if (!starts) {
            starts = std::make_unique_for_overwrite<std::size_t[]>(s_.size() + 1);
            starts[0] = 0;
            for (std::size_t i = 1; i <= s_.size(); ++i) {
                const bool extends = i >= 2 && continues_run(kind, s_[i - 2], s_[i - 1]);
                starts[i] = !in_class(kind, s_[i - 1]) ? i : extends ? starts[i - 1] : i - 1;
            }
        }
        return starts[t];
    }

    Span strip_quotes(Span v) {
        auto b = v.b;
        while (b < v.e && is_quote(s_[b])) ++b;
        if (b == v.e) return {b, b};
        return {b, std::max(back_run(Run::quote, v.e), b)};
    }

    // Quotes removed at both ends, then trailing ";" and "," (the value of "x";).
    Span strip_value(Span v) {
        auto q = strip_quotes(v);
        if (q.empty()) return q;
        return {q.b, std::max(back_run(Run::semi, q.e), q.b)};
    }

    bool looks_like_value(Span v) {
        const auto sp = strip_value(v);
        if (sp.empty()) return false;
        const auto t = s_.substr(sp.b, sp.size());
        for (auto w : placeholder_words) {
            if (iequals(t, w)) return false;
        }
        if (t.front() == '<' && t.back() == '>') return false;
        if (t.front() == '$' && t.size() >= 2) {
            // $NAME: capitals, digits and "_" after a capital or "_".
            if ((is_upper(t[1]) || t[1] == '_') &&
                (t.size() == 2 || back_run(Run::upper, sp.e) <= sp.b + 2)) {
                return false;
            }
            // ${name}: an identifier of either case.
            if (t.size() >= 4 && t[1] == '{' && t.back() == '}' &&
                (is_letter(t[2]) || t[2] == '_') &&
                (t.size() == 4 || back_run(Run::ident, sp.e - 1) <= sp.b + 3)) {
                return false;
            }
        }
        if (t.starts_with("{{")) return false;
        if (t == redacted_marker) return false;
        if (istarts_with(t, "your_") || istarts_with(t, "your-")) return false;
        if (t.size() >= 3 && repeat_class(t.back()) != '\0' &&
            back_run(Run::repeat, sp.e) <= sp.b) {
            return false;
        }
        return true;
    }

    // A value that opens with a quote runs to the same quote later on the line, blanks
    // included; without a closing quote, or with nothing between, it is the run `token`.
    struct Value {
        Span span;
        bool is_quoted = false;
    };
    Value quoted_or_token(Span token) {
        if (token.empty() || !is_quote(s_[token.b])) return {token};
        const char q = s_[token.b];
        for (auto i = token.b + 1; i < s_.size() && s_[i] != '\n'; ++i) {
            if (s_[i] != q) continue;
            const Span inner{token.b + 1, i};
            if (strip_quotes(inner).empty()) return {token};
            return {inner, true};
        }
        return {token};
    }

    std::optional<TextRange> value_range(std::size_t position) {
        const auto a = skip_ws(std::min(position, s_.size()));
        const Span token{a, run_end(a)};
        const auto inner = strip_quotes(token);

        Span value;
        if (is_scheme_word(s_.substr(inner.b, inner.size()))) {
            // "Bearer xyz": the scheme word stays, the credential after it goes.
            const auto a2 = skip_ws(token.e);
            value = quoted_or_token({a2, run_end(a2)}).span;
            const auto candidate = strip_value(value);
            if (candidate.empty() || !looks_like_value(candidate)) return std::nullopt;
            const auto cand = s_.substr(candidate.b, candidate.size());
            if (cand.size() < min_letters_only_secret && all_letters(cand)) return std::nullopt;
        } else {
            const auto v = quoted_or_token(token);
            value = v.span;
            if (!looks_like_value(v.is_quoted ? strip_quotes(value) : inner)) return std::nullopt;
        }
        auto range = strip_quotes(value);
        if (range.empty()) range = value;
        return TextRange{range.b, range.e};
    }

private:
    static char repeat_class(char c) {
        if (c == 'x' || c == 'X') return 'x';
        if (c == '*' || c == '.' || c == '#' || c == '-') return c;
        return '\0';
    }

    static bool in_class(Run kind, char c) {
        switch (kind) {
        case Run::quote: return is_quote(c);
        case Run::semi: return c == ';' || c == ',';
        case Run::upper: return is_upper(c) || is_digit(c) || c == '_';
        case Run::ident: return is_alnum(c) || c == '_';
        case Run::repeat: return repeat_class(c) != '\0';
        default: return false;
        }
    }

    // Whether `next` continues a run of `kind` that `prev` belongs to.
    static bool continues_run(Run kind, char prev, char next) {
        if (kind == Run::repeat) return repeat_class(prev) == repeat_class(next);
        return in_class(kind, prev);
    }

    std::string_view s_;
    Span run_memo_;
    bool run_memo_valid_ = false;
    std::array<std::unique_ptr<std::size_t[]>, static_cast<std::size_t>(Run::count)> back_runs_;
};

// ---- token layer -----------------------------------------------------------------------

bool rest_is(std::string_view text, std::size_t from, bool (*pred)(char)) {
    return all_of(text.substr(from), pred);
}

bool is_credential(std::string_view core) {
    const auto n = core.size();
    if (n == 20 && core.starts_with("AKIA") &&
        rest_is(core, 4, [](char c) { return is_upper(c) || is_digit(c); })) {
        return true;
    }
    if (n >= 24 && core.starts_with("gh") && std::string_view("pousr").find(core[2]) != npos &&
        core[3] == '_' && rest_is(core, 4, is_alnum)) {
        return true;
    }
    if (n >= 31 && core.starts_with("github_pat_") &&
        rest_is(core, 11, [](char c) { return is_alnum(c) || c == '_'; })) {
        return true;
    }
    if (n >= 19 && core.starts_with("sk-") &&
        rest_is(core, 3, [](char c) { return is_alnum(c) || c == '_' || c == '-'; })) {
        return true;
    }
    if (n >= 6 && core.starts_with("xox") && std::string_view("baprs").find(core[3]) != npos &&
        core[4] == '-' && rest_is(core, 5, [](char c) { return is_alnum(c) || c == '-'; })) {
        return true;
    }
    if (core.starts_with("eyJ")) {
        // Compact JWT: header.payload.signature, each part non-empty.
        const auto d1 = core.find('.');
        const auto d2 = d1 == npos ? npos : core.find('.', d1 + 1);
        if (d1 != npos && d2 != npos && core.find('.', d2 + 1) == npos && d2 > d1 + 1 &&
            d2 + 1 < n) {
            return true;
        }
    }
    return false;
}

void mask_shapes_into(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_shape_char(s[i])) {
            out += s[i++];
            continue;
        }
        auto j = i;
        while (j < s.size() && is_shape_char(s[j])) ++j;
        const auto run = s.substr(i, j - i);
        auto core_len = run.size();
        while (core_len > 0 && run[core_len - 1] == '.') --core_len;
        if (core_len > 0 && is_credential(run.substr(0, core_len))) {
            out += redacted_marker;
            out += run.substr(core_len);
        } else {
            out += run;
        }
        i = j;
    }
}

// scheme://user:password@host: only the password goes.
std::string mask_url_passwords(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    for (;;) {
        const auto sep = token.find("://", search);
        if (sep == npos) break;
        const auto auth_b = sep + 3;
        auto auth_e = token.find_first_of("/?#", auth_b);
        if (auth_e == npos) auth_e = token.size();
        const auto authority = token.substr(auth_b, auth_e - auth_b);
        const auto at = authority.rfind('@');
        if (at != npos) {
            const auto colon = authority.substr(0, at).find(':');
            if (colon != npos && at > colon + 1) {
                out += token.substr(copied, auth_b + colon + 1 - copied);
                out += redacted_marker;
                copied = auth_b + at;
            }
        }
        search = auth_e;
    }
    out += token.substr(copied);
    return out;
}

bool is_bearer_word(std::string_view token) {
    while (!token.empty() && (token.front() == '"' || token.front() == '\'')) {
        token.remove_prefix(1);
    }
    return iequals(token, "bearer");
}

void mask_token_into(std::string& out, std::string_view token, bool& after_bearer) {
    bool replaced = false;
    if (after_bearer) {
        Scanner scan(token);
        const auto candidate = scan.strip_value({0, token.size()});
        const auto cand = token.substr(candidate.b, candidate.size());
        if (scan.looks_like_value(candidate) &&
            (cand.size() >= min_letters_only_secret || !all_letters(cand))) {
            out += redacted_marker;
            replaced = true;
        }
    }
    if (!replaced) mask_shapes_into(out, mask_url_passwords(token));
    after_bearer = is_bearer_word(token);
}

void mask_tokens_into(std::string& out, std::string_view text) {
    bool after_bearer = false;
    std::size_t token_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto w = ws_len(text, i);
        if (w == 0) {
            ++i;
            continue;
        }
        if (i > token_start) {
            mask_token_into(out, text.substr(token_start, i - token_start), after_bearer);
        }
        out += text.substr(i, w);
        i += w;
        token_start = i;
    }
    if (text.size() > token_start) mask_token_into(out, text.substr(token_start), after_bearer);
}

// ---- key blocks ------------------------------------------------------------------------

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";

// PEM keys end their marker lines in "KEY-----", OpenPGP armour in "KEY BLOCK-----".
bool is_key_marker_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.ends_with("KEY-----") || line.ends_with("KEY BLOCK-----");
}

std::size_t line_end(std::string_view text, std::size_t from) {
    const auto nl = text.find('\n', from);
    return nl == npos ? text.size() : nl;
}

std::string strip_key_blocks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t rest = 0;
    std::size_t search = 0;
    // Many markers on one line share its end and its verdict.
    std::size_t known_line_end = 0;
    bool known_line_is_key = false;
    bool known = false;
    for (;;) {
        const auto b = text.find(begin_marker, search);
        if (b == npos) break;
        if (!known || b >= known_line_end) {
            known_line_end = line_end(text, b);
            known_line_is_key = is_key_marker_line(text.substr(b, known_line_end - b));
            known = true;
        }
        if (!known_line_is_key) {
            search = b + begin_marker.size();
            continue;
        }
        out += text.substr(rest, b - rest);
        out += redacted_marker;
        const auto e = text.find(end_marker, known_line_end);
        if (e == npos) return out;
        const auto e_end = line_end(text, e);
        // An unterminated block (or one closed by another kind of block) takes the rest along.
        if (!is_key_marker_line(text.substr(e, e_end - e))) return out;
        rest = search = e_end;
        known = false;
    }
    out += text.substr(rest);
    return out;
}

// ---- keyword assignments ---------------------------------------------------------------

struct Assignment {
    std::size_t start;
    TextRange value;
};

// Earliest qualifying assignment at or after `from`; ties go to the keyword listed first.
// Whether an occurrence qualifies depends only on the text after it, so one forward scan over
// the line finds every assignment in turn.
std::optional<Assignment> find_assignment(Scanner& scan, std::string_view lowered,
                                          std::size_t from) {
    const auto line = scan.text();
    for (auto p = from; p < lowered.size(); ++p) {
        const char c = lowered[p];
        if (c != 'p' && c != 's' && c != 't' && c != 'a' && c != 'g') continue;
        for (auto kw : keywords) {
            if (lowered.compare(p, kw.size(), kw) != 0) continue;
            auto j = p + kw.size();
            // Quotes may close a quoted key: "password": "...".
            for (;;) {
                if (j < line.size() && is_quote(line[j])) {
                    ++j;
                    continue;
                }
                const auto w = j < line.size() ? ws_len(line, j) : 0;
                if (w == 0) break;
                j += w;
            }
            if (j >= line.size() || (line[j] != '=' && line[j] != ':')) continue;
            if (auto range = scan.value_range(j + 1)) return Assignment{p, *range};
        }
    }
    return std::nullopt;
}

void redact_line_into(std::string& out, std::string_view line) {
    std::string lowered(line);
    for (auto& ch : lowered) ch = lower(ch);
    Scanner scan(line);
    std::size_t rest = 0;
    while (auto found = find_assignment(scan, lowered, rest)) {
        mask_tokens_into(out, line.substr(rest, found->value.begin - rest));
        out += redacted_marker;
        rest = found->value.end;
    }
    mask_tokens_into(out, line.substr(rest));
}

}  // namespace

std::string mask_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    mask_tokens_into(out, text);
    return out;
}

std::optional<TextRange> assignment_value_range(std::string_view line, std::size_t position) {
    Scanner scan(line);
    return scan.value_range(position);
}

bool looks_like_value(std::string_view text) {
    Scanner scan(text);
    return scan.looks_like_value({0, text.size()});
}

std::string redact_secrets(std::string_view text) {
    const auto unkeyed = strip_key_blocks(text);
    const std::string_view rest(unkeyed);
    std::string out;
    out.reserve(rest.size());
    std::size_t start = 0;
    while (start < rest.size()) {
        const auto nl = rest.find('\n', start);
        const auto end = nl == npos ? rest.size() : nl + 1;
        redact_line_into(out, rest.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace tarnowick::ai
