/*
 * Parses JSON into a nlohmann tree and records beside it the line and column span of each value,
 * so that errors found later can still name a place in the text. parse_document runs a Parser
 * whose value() recurses through object() and array(), which file the spans in the Document under
 * the nodes' addresses. The readers and error builders get no Document passed in: they look it up
 * through a thread-local pointer that a PositionScope sets, and without one their messages carry
 * no position. Lookup by address means that readers must be given nodes of the Document's own
 * tree, not copies.
 */
#include "models/json_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnowick::models::json {

namespace {

// Null outside a PositionScope. It is a plain pointer, so the Document must stay alive and in
// place for as long as the scope does.
thread_local const Document* current_document = nullptr;

std::string float_text(double value) {
    // Integral floats keep a decimal point so that 22.0 is not mistaken for 22.
    std::string text = fmt::format("{}", value);
    // Infinity and NaN stay as they are, and so does a text with an exponent such as 1e+30, which
    // cannot be taken for an integer.
    if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Checks the range in 64 bits before narrowing: 70000 read as u16 is above 65535 and gives an
// invalid-value error. A number with a point or exponent, even 22.0, is an invalid type here.
template <typename Int>
Result<Int> read_integer(const Json& value, std::string_view expected) {
    // Has to come first, since is_number_integer() is true for unsigned values as well.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return invalid_value_integer(value, expected);
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        // For unsigned targets the minimum is 0, so negative values stop here. The upper bound is
        // compared as unsigned because the maximum of uint64_t does not fit into int64_t. "-0" is
        // parsed as a signed 0 and passes.
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return invalid_value_integer(value, expected);
        return static_cast<Int>(v);
    }
    return invalid_type(value, expected);
}

std::string at(Position p) { return fmt::format(" at line {} column {}", p.line, p.column); }

// The position to name for a value: containers by their opening bracket, scalars by
// their last byte.
std::string position_suffix(const Json& value, bool at_end) {
    // No scope, or a value outside the current Document, just leaves the position out of the
    // message.
    if (!current_document) return {};
    auto span = current_document->span_of(value);
    if (!span) return {};
    return at(at_end ? span->end : span->start);
}

bool is_container(const Json& value) { return value.is_object() || value.is_array(); }

}  // namespace

// The root is recognised by its current address because it lies inside the Document and moves with
// it. Nodes below it live in heap containers that a move hands over whole, so their recorded
// addresses still hold.
std::optional<Span> Document::span_of(const Json& value) const {
    if (&value == &root_) return root_span_;
    auto it = spans_.find(&value);
    if (it == spans_.end()) return std::nullopt;
    return it->second;
}

namespace detail {

// Remembers the scope it replaces, so scopes nest; they must end in reverse order and on the
// thread that opened them.
PositionScope::PositionScope(const Document& doc) : previous_(current_document) { current_document = &doc; }
PositionScope::~PositionScope() { current_document = previous_; }

}  // namespace detail

// A strict recursive-descent reader of RFC 8259 JSON that records where each value
// stood. nlohmann's own parser keeps no positions once the tree is built, silently keeps
// the last of two equal keys and accepts a byte-order mark.
class Parser {
public:
    // One Parser serves one text: nothing resets the position, so parse() is for a single call.
    // The text must outlive the Parser.
    Parser(std::string_view text, DuplicateKeys duplicates) : text_(text), duplicates_(duplicates) {}

    Result<Document> parse() {
        Document doc;
        if (text_.size() >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF &&
            static_cast<unsigned char>(text_[1]) == 0xBB && static_cast<unsigned char>(text_[2]) == 0xBF)
            return fail_at(0, "expected value");
        // Must be set before value() runs, as object() and array() file spans through it. It
        // points to a local and has no meaning after parse().
        doc_ = &doc;
        skip_ws();
        Span span;
        // The parsing methods share one convention: false means that error_ has been filled.
        if (!value(doc.root_, span, 0)) return std::move(error_);
        doc.root_span_ = span;
        skip_ws();
        if (pos_ < text_.size()) return fail_at(pos_, "trailing characters");
        return doc;
    }

private:
    Position position(std::size_t index) const { return {line_, index - line_start_ + 1}; }
    // Names the last byte of the text, hence no + 1; the column is 0 when the text ends right
    // after a line break.
    Position eof_position() const { return {line_, text_.size() - line_start_}; }

    Error fail_at(std::size_t index, std::string_view what) {
        return Error{fmt::format("{}{}", what, at(position(index)))};
    }
    // Returns false so that callers can record the error and leave in one statement.
    bool fail(std::size_t index, std::string_view what) {
        error_ = fail_at(index, what);
        return false;
    }
    bool fail_eof(std::string_view what) {
        error_ = Error{fmt::format("{}{}", what, at(eof_position()))};
        return false;
    }

    // The one place where line_ and line_start_ change. That is enough because no other token may
    // contain a raw line break.
    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                line_start_ = ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Picks the parser by the first byte. depth is the number of containers around the value. The
    // span goes back to the caller, which knows when the node's address is final and files it
    // then.
    bool value(Json& out, Span& span, std::size_t depth) {
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
        span.start = position(pos_);
        char c = text_[pos_];
        bool ok = false;
        switch (c) {
            case '{':
                ok = object(out, depth + 1);
                break;
            case '[':
                ok = array(out, depth + 1);
                break;
            case '"': {
                std::string s;
                ok = string(s);
                if (ok) out = std::move(s);
                break;
            }
            case 't':
                ok = literal("true");
                if (ok) out = true;
                break;
            case 'f':
                ok = literal("false");
                if (ok) out = false;
                break;
            case 'n':
                ok = literal("null");
                if (ok) out = nullptr;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    ok = number(out);
                } else {
                    return fail(pos_, "expected value");
                }
        }
        // pos_ is now one past the value, so its last byte is at pos_ - 1: a "true" at column 1
        // ends at column 4. No value ends in a line break, so that byte is on the current line.
        if (ok) span.end = position(pos_ - 1);
        return ok;
    }

    // Checks only the word itself. In "truex" the x is left over for the caller, which refuses it
    // as a trailing character or a missing comma.
    bool literal(std::string_view word) {
        for (char expected : word) {
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
            if (text_[pos_] != expected) return fail(pos_, "expected ident");
            ++pos_;
        }
        return true;
    }

    bool object(Json& out, std::size_t depth) {
        // Bounds the recursion through value(), and with it the use of the call stack. The
        // outermost container has depth 1.
        if (depth > max_depth) return fail(pos_, "recursion limit exceeded");
        ++pos_;  // '{'
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_ws();
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
            // An empty object has already returned above, so a "}" at this point can only follow a
            // comma.
            if (text_[pos_] == '}') return fail(pos_, "trailing comma");
            if (text_[pos_] != '"') return fail(pos_, "key must be a string");
            std::string key;
            if (!string(key)) return false;
            // Taken before skip_ws(), which may go on to another line and make position() wrong
            // for the key's index.
            Position key_end = position(pos_ - 1);
            skip_ws();
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
            if (text_[pos_] != ':') return fail(pos_, "expected `:`");
            ++pos_;
            skip_ws();
            // Inserted before its value is read, so that value() fills the node where it will
            // stay. key may have been moved from even when nothing was inserted, which is why the
            // error below uses it->first.
            auto [it, inserted] = members.emplace(std::move(key), Json());
            if (!inserted) {
                if (duplicates_ == DuplicateKeys::reject) {
                    error_ = Error{fmt::format("duplicate field `{}`{}", it->first, at(key_end))};
                    return false;
                }
                // The earlier value goes; so do its positions, whose addresses a node
                // parsed later could reuse.
                forget_spans(it->second);
                it->second = Json();
            }
            Span span;
            if (!value(it->second, span, depth)) return false;
            // Filed at once, unlike in array(); this relies on object_t keeping a member's address
            // while more are added. emplace does not overwrite, so an old span under this address
            // has to be gone by now.
            doc_->spans_.emplace(&it->second, span);
            skip_ws();
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing an object");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail(pos_, "expected `,` or `}`");
        }
    }

    // Walks the whole subtree, and so must run while the old value still exists, before it is
    // overwritten.
    void forget_spans(const Json& node) {
        doc_->spans_.erase(&node);
        if (node.is_structured())
            for (const auto& child : node) forget_spans(child);
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > max_depth) return fail(pos_, "recursion limit exceeded");
        ++pos_;  // '['
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        // Element addresses settle only once the vector stops growing.
        std::vector<Span> spans;
        skip_ws();
        bool closed = false;
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            closed = true;
        }
        while (!closed) {
            skip_ws();
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a list");
            if (text_[pos_] == ']') return fail(pos_, "trailing comma");
            // The two vectors grow in step, so spans[i] belongs to items[i]. When items
            // reallocates, nested containers are moved with their heap storage, and the spans
            // already filed for their children remain right.
            items.emplace_back();
            spans.emplace_back();
            if (!value(items.back(), spans.back(), depth)) return false;
            skip_ws();
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a list");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == ']') {
                ++pos_;
                closed = true;
                break;
            }
            return fail(pos_, "expected `,` or `]`");
        }
        // items has its final size now. Its buffer keeps its place even if the array itself is
        // later moved inside a growing parent.
        for (std::size_t i = 0; i < items.size(); ++i) doc_->spans_.emplace(&items[i], spans[i]);
        return true;
    }

    // Expects a code point that is no surrogate and at most U+10FFFF, which string() ensures.
    // U+20AC, for example, becomes the bytes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four digits, most significant first, and leaves pos_ behind the last one; a
    // wrong character is reported at its own place.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
            char c = text_[pos_];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail(pos_, "invalid escape");
            out = out * 16 + digit;
            ++pos_;
        }
        return true;
    }

    // Length of the well-formed UTF-8 sequence at pos_, or 0.
    std::size_t utf8_sequence() const {
        // Past the end it yields 0x100, which lies in none of the ranges below, so a sequence cut
        // off by the end of the text needs no length check.
        auto byte = [&](std::size_t i) -> unsigned {
            return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0x100;
        };
        auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            unsigned b = byte(i);
            return b >= lo && b <= hi;
        };
        unsigned b0 = byte(0);
        if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
        // The narrowed second byte keeps out forms UTF-8 forbids: overlong ones after E0 and F0,
        // surrogates after ED, and code points above U+10FFFF after F4. C0, C1 and F5 upwards
        // match no case and give 0.
        if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
        if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
        if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // The bytes from pos_ to the string's closing quote (or the end of the text).
    std::size_t raw_string_length() const {
        std::size_t i = pos_;
        while (true) {
            i = text_.find_first_of("\"\\", i);
            if (i == std::string_view::npos) return text_.size() - pos_;
            if (text_[i] == '"') return i - pos_;
            // Steps over the backslash and the character after it, so an escaped quote does not
            // end the string. If that goes beyond the text, the next search finds nothing and the
            // rest of the text is the length.
            i += 2;
        }
    }

    // Starts on the opening quote and stops behind the closing one, for keys and values alike. out
    // must come in empty, as decoded text is appended to it.
    bool string(std::string& out) {
        ++pos_;  // '"'
        // All the room at once (decoding never lengthens a string): a buffer that grew would
        // leave partial copies behind in freed memory, of a password among others.
        out.reserve(raw_string_length());
        while (true) {
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // This also refuses raw line breaks, which lets skip_ws() do the line counting alone.
            if (c < 0x20) return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (pos_ >= text_.size()) return fail_eof("EOF while parsing a string");
                // The escape letter is consumed here, so errors about it point to pos_ - 1.
                char e = text_[pos_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        std::uint32_t cp;
                        if (!hex4(cp)) return false;
                        // A trailing surrogate is valid only as the second half of a pair, and
                        // that half is read further down.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(pos_ - 1, "lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                                return fail(pos_ - 1, "lone leading surrogate in hex escape");
                            pos_ += 2;
                            std::uint32_t low;
                            if (!hex4(low)) return false;
                            if (low < 0xDC00 || low > 0xDFFF) return fail(pos_ - 1, "lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        return fail(pos_ - 1, "invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            // Bytes are checked and then copied unchanged; as escapes produce valid UTF-8 too, so
            // is the finished string.
            std::size_t n = utf8_sequence();
            if (n == 0) return fail(pos_, "invalid UTF-8");
            out.append(text_.substr(pos_, n));
            pos_ += n;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Whether a well-formed number that is not zero has its first significant digit after
    // the decimal point once its exponent is applied.
    static bool is_below_one(std::string_view number) {
        // front() here and on the exponent below relies on number() having checked the grammar, so
        // neither part is empty.
        if (number.front() == '-') number.remove_prefix(1);
        const std::size_t e = number.find_first_of("eE");
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view exp = number.substr(e + 1);
            const bool exp_negative = exp.front() == '-';
            if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
            // Saturates far beyond any double's range, so a long digit run cannot overflow.
            for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
            if (exp_negative) exponent = -exponent;
            number = number.substr(0, e);
        }
        const std::size_t dot = number.find('.');
        const std::string_view integer = number.substr(0, dot);
        const std::size_t first = integer.find_first_not_of('0');
        // The first significant digit stands before the point, and its power of ten is the digits
        // after it plus the exponent. For 123e-3 that is 3 - 1 - 3 = -1, so the value is below
        // one.
        if (first != std::string_view::npos)
            return static_cast<long long>(integer.size() - first) - 1 + exponent < 0;
        // The integer part is all zeros, so the fraction decides. In 0.005e2 the 5 is the third
        // decimal, and -3 + 2 = -1 is below one.
        const std::size_t nonzero = dot == std::string_view::npos ? dot : number.find_first_not_of('0', dot + 1);
        if (nonzero == std::string_view::npos) return true;
        return -static_cast<long long>(nonzero - dot) + exponent < 0;
    }

    // Checks the whole grammar first and converts afterwards. Integers become unsigned or, with a
    // minus sign, signed 64-bit values; everything else becomes a double.
    bool number(Json& out) {
        std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
        if (text_[pos_] == '0') {
            ++pos_;
            // JSON allows no leading zeros: "012" fails at the 1, while "0", "-0" and "0.5" go on.
            if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(pos_, "invalid number");
        } else if (is_digit(text_[pos_])) {
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        } else {
            return fail(pos_, "invalid number");
        }
        // Cleared by a point or an exponent whatever the value, so 1e3 is stored as floating point
        // and the integer readers refuse it.
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
            if (!is_digit(text_[pos_])) return fail(pos_, "invalid number");
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
            if (!is_digit(text_[pos_])) return fail(pos_, "invalid number");
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        std::string_view digits = text_.substr(start, pos_ - start);
        if (integral) {
            // The sign is split off so that the magnitude can be read as unsigned, which has room
            // for the 2^63 of the lowest int64_t.
            std::string_view magnitude = negative ? digits.substr(1) : digits;
            std::uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), v);
            if (ec == std::errc() && ptr == magnitude.data() + magnitude.size()) {
                if (!negative) {
                    out = v;
                    return true;
                }
                constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (v <= limit) {
                    // The magnitude 2^63 has no positive int64_t to negate, so the minimum is
                    // written directly; smaller ones are negated.
                    out = v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
                    return true;
                }
            }
            // Too large for 64 bits: kept as a floating-point number.
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // from_chars calls a value too small for a double out of range, like one too large;
        // the small one is valid JSON and reads as zero.
        if (ec == std::errc::result_out_of_range && is_below_one(digits)) {
            d = negative ? -0.0 : 0.0;
            ec = std::errc();
            ptr = digits.data() + digits.size();
        }
        if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(d))
            return fail(pos_ - 1, "number out of range");
        out = d;
        return true;
    }

    std::string_view text_;
    DuplicateKeys duplicates_;
    // Index of the next unread byte.
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Index of the first byte of the current line, from which columns are counted.
    std::size_t line_start_ = 0;
    Document* doc_ = nullptr;
    // Has meaning only after one of the bool methods has returned false.
    Error error_;
};

// The result does not depend on text afterwards: strings are decoded into storage of their own,
// and spans hold only numbers.
Result<Document> parse_document(std::string_view text, DuplicateKeys duplicates) {
    Parser parser(text, duplicates);
    return parser.parse();
}

// Keeps the tree and drops the span table with doc, so later errors about these values have no
// position to name.
Result<Json> parse_strict(std::string_view text) {
    TARNOWICK_TRY(Document doc, parse_document(text));
    return std::move(doc).take_root();
}

std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            // dump() supplies the quotes and escapes, so a"b is shown as "a\"b". The replace
            // handler keeps it from throwing on invalid UTF-8.
            return fmt::format("string {}", Json(value.get<std::string>()).dump(-1, ' ', false,
                                                                                 Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// A container is named by its opening bracket, since its end may be many lines further down.
Error invalid_type(const Json& found, std::string_view expected) {
    return errf("invalid type: {}, expected {}{}", unexpected(found), expected,
                position_suffix(found, !is_container(found)));
}

Error invalid_value_integer(const Json& found, std::string_view expected) {
    return errf("invalid value: {}, expected {}{}", unexpected(found), expected, position_suffix(found, true));
}

Error unknown_variant(const Json& found, std::string_view variant, std::string_view expected) {
    return errf("unknown variant `{}`, expected {}{}", variant, expected, position_suffix(found, true));
}

// For callers without the object at hand; the message has no position.
Error missing_field(std::string_view key) { return errf("missing field `{}`", key); }

// Names the closing bracket, unlike the other errors about containers: only there is it certain
// that the key did not come.
Error missing_field(const Json& object, std::string_view key) {
    return errf("missing field `{}`{}", key, position_suffix(object, true));
}

// The parameter hides the helper at() in this body; the position comes from position_suffix().
Error duplicate_field(const Json& at, std::string_view key) {
    return errf("duplicate field `{}`{}", key, position_suffix(at, !is_container(at)));
}

Error error_at(const Json& value, std::string message) {
    return Error{message + position_suffix(value, !is_container(value))};
}

// Nothing is converted: the number 5 is an invalid type here, not "5".
Result<std::string> Reader<std::string>::read(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> Reader<bool>::read(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::uint32_t> Reader<std::uint32_t>::read(const Json& value) {
    return read_integer<std::uint32_t>(value, "u32");
}

Result<std::uint16_t> Reader<std::uint16_t>::read(const Json& value) {
    return read_integer<std::uint16_t>(value, "u16");
}

Result<std::int32_t> Reader<std::int32_t>::read(const Json& value) {
    return read_integer<std::int32_t>(value, "i32");
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const Json& value) {
    return read_integer<std::uint64_t>(value, "u64");
}

// Takes integers as well as floating-point numbers, going through double in both cases.
Result<float> Reader<float>::read(const Json& value) {
    if (!value.is_number()) return invalid_type(value, "f32");
    const double wide = value.get<double>();
    // Out of range, the conversion itself would be undefined.
    if (wide > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    // Values beyond the range become infinities rather than errors, so 1e39 is accepted and reads
    // as infinity.
    if (wide < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(wide);
}

Result<std::vector<std::string>> Reader<std::vector<std::string>>::read(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    // Items are taken by reference because positions are looked up by address; a copy would lose
    // its place in the message. The first item that is not a string ends the read with its own
    // error.
    for (const auto& item : value) {
        TARNOWICK_TRY(auto text, Reader<std::string>::read(item));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace tarnowick::models::json
