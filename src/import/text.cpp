/*
 * Cuts text into lines, trims it and reads unsigned numbers from it. Trimming and line splitting
 * return views into the caller's buffer, which must outlive them. Both trims rest on
 * white_space_at, and the three fixed-width parsers go through parse_unsigned to parse_digits. A
 * failed parse is an empty optional, so the number 0 stays distinct from no number.
 */
#include "import/text.hpp"

#include "session_log/line_log.hpp"

#include <limits>

namespace tarnowick::import {

// Gives the length in bytes of the white-space character that text starts with, or 0 when there is
// none. A sequence cut short by the end of text counts as none.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return session_log::is_white_space(b0) ? 1 : 0;
    // Every non-ASCII white-space character is two (C2 85, C2 A0) or three bytes long.
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && text.size() >= 3) {
        // Joins the payload bits of a three-byte UTF-8 sequence: E3 80 80 becomes U+3000.
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(text[1]) & 0x3F) << 6) |
                           char32_t(static_cast<unsigned char>(text[2]) & 0x3F);
        return session_log::is_white_space(c) ? 3 : 0;
    }
    return 0;
}

namespace {

// The length of the white-space character that ends text, 0 when none does.
std::size_t white_space_before_end(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        const auto b = static_cast<unsigned char>(text[text.size() - len]);
        if (len < 3 && (b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // The character must fill the whole suffix. For "a" followed by C2 A0, length 1 is a
        // continuation byte, and length 2 starts at C2 and matches, giving 2.
        return white_space_at(text.substr(text.size() - len)) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
    return text;
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
    return text;
}

// A blank line is an empty view; only the end of the text gives nullopt. "a\r\n\nb\n" yields "a",
// "" and "b", the final line feed adding no further line. A carriage return is dropped only before
// a line feed.
std::optional<std::string_view> Lines::next() {
    if (rest_.empty()) return std::nullopt;
    std::string_view line;
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
        line = rest_;
        rest_ = {};
    } else {
        line = rest_.substr(0, lf);
        rest_.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

// The whole text must be digits, with no sign, space or 0x prefix. With max 65535, "65536" fails
// at its last digit, where 6553 * 10 + 6 passes the limit.
std::optional<std::uint32_t> parse_digits(std::string_view digits, unsigned base, std::uint32_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        // Checked per digit, so a long run of digits can never overflow the accumulator.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
    // One leading plus is accepted; "+" alone, "++5" and "-1" give no number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto value = parse_digits(text, base, std::numeric_limits<T>::max());
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text, 10); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text, 10); }
std::optional<std::uint16_t> parse_u16_hex(std::string_view text) { return parse_unsigned<std::uint16_t>(text, 16); }

// Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range, as the loop runs over the size of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tarnowick::import
