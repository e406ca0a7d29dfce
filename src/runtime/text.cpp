/*
 * Splits UTF-8 text at white space and parses decimal numbers, giving nullopt for a malformed
 * number instead of throwing. The white-space scans step through decode_at, whose length is at
 * least 1, so they advance even over broken input. Returned views point into the caller's text and
 * are valid only as long as it is. The number readers check the form by hand before
 * std::from_chars converts the digits, and they do not trim, so surrounding white space makes them
 * refuse.
 */
#include "runtime/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace tarnowick::runtime {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The scalar at text[i] and its byte length; an ill-formed byte is returned as the
// replacement character with length 1, so it never reads as white space.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = byte(0);
    length = 1;
    if (c < 0x80) return c;
    // 0xC0 and 0xC1 could only begin over-long forms, so they get 0 like a stray continuation
    // byte. For E2 80 89, need is 3, the mask 0x7F >> 3 keeps 2, and the loop goes from 0x80 to
    // 0x2009, a space of length 3.
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (need == 0 || c > 0xF4 || i + need > text.size()) return U'\uFFFD';
    char32_t cp = c & (0x7F >> need);
    for (std::size_t k = 1; k < need; ++k) {
        // length is still 1 here, so the caller goes on at the very next byte: in E2 20 41 the
        // space after the broken lead byte is still found.
        if (!is_continuation(byte(k))) return U'\uFFFD';
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // Over-long forms and surrogates are not characters either.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 A0 decodes to 0x20, below the 0x800 that three bytes require, so an over-long space
    // does not split words.
    if (cp < least[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return U'\uFFFD';
    length = need;
    return cp;
}

// Byte length of the white space at the end of text.
std::size_t white_space_suffix(std::string_view text) {
    // Scans forward, since decode_at has to start at the first byte of a character. For "a b" plus
    // two spaces, end stops at 3 and the result is 5 - 3 = 2; blank text leaves end at 0 and
    // counts whole.
    std::size_t end = 0, i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        char32_t c = decode_at(text, i, length);
        i += length;
        if (!is_white_space(c)) end = i;
    }
    return text.size() - end;
}

// Only text is folded, and only its ASCII letters; lower must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned long long> read_unsigned(std::string_view text, unsigned long long max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
    }
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports values beyond 64 bits itself; the test against max catches narrower
    // limits, such as 4294967296 for read_u32.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Whether a number that from_chars found out of range is too large (rather than too
// small): the power of ten of its first significant digit is positive.
bool is_overflow(std::string_view digits) {
    // Counts integer digits from the first non-zero one, or goes down by one for each zero between
    // the point and that digit: 123 gives 3, 0.001 gives -2. With the exponent added, 1e400 gives
    // 401 (too large) and 1e-400 gives -399 (too small).
    long long place = 0;
    std::size_t i = 0;
    bool seen = false;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
        if (seen || digits[i] != '0') {
            seen = true;
            ++place;
        }
    }
    if (i < digits.size() && digits[i] == '.') {
        for (++i; i < digits.size() && is_digit(digits[i]); ++i) {
            if (seen) break;
            if (digits[i] != '0') {
                seen = true;
                break;
            }
            --place;
        }
        while (i < digits.size() && is_digit(digits[i])) ++i;
    }
    long long exponent = 0;
    if (i < digits.size()) {  // the exponent, saturated
        // read_float has already matched the form, so a digit surely follows the "e" and its
        // optional sign.
        ++i;
        bool negative = digits[i] == '-';
        if (digits[i] == '-' || digits[i] == '+') ++i;
        for (; i < digits.size(); ++i) {
            // Growth stops at ten digits, so even an endless exponent cannot overflow, and its
            // sign still decides the result.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return place + exponent > 0;
}

template <typename T>
std::optional<T> read_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is taken off first because from_chars refuses "+", and multiplied back at the end,
    // so "-0" keeps its negative zero.
    const T sign = negative ? T(-1) : T(1);
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return sign * std::numeric_limits<T>::infinity();
    }
    if (equals_ignoring_case(text, "nan")) return std::numeric_limits<T>::quiet_NaN();
    // from_chars also takes hexadecimal and "nan(...)": check the plain decimal form first.
    std::size_t i = 0, digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // Accepts "5." and ".5" but refuses an empty text, a lone "." and "e5".
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves value unchanged when out of range, so the result has to be chosen
        // here.
        value = is_overflow(text) ? std::numeric_limits<T>::infinity() : T(0);
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace

// The zero-width space 0x200B lies just past the 0x2000 range and does not count, so trimming and
// splitting keep it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t white_space_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, i, length))) break;
        i += length;
    }
    return i;
}

std::pair<std::size_t, std::size_t> find_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (is_white_space(decode_at(text, i, length))) return {i, length};
        i += length;
    }
    return {std::string_view::npos, 0};
}

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(white_space_prefix(text));
    // Measured after the prefix is gone: blank text is empty by now, so its length is not removed
    // twice.
    text.remove_suffix(white_space_suffix(text));
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    for (;;) {
        text.remove_prefix(white_space_prefix(text));
        if (text.empty()) return words;
        auto [at, length] = find_white_space(text);
        // When no white space is left, at is npos and substr takes the whole rest as the last
        // word.
        words.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return words;
        text.remove_prefix(at + length);
    }
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    auto value = read_unsigned(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
    auto value = read_unsigned(text, std::numeric_limits<std::uint64_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

std::optional<float> read_f32(std::string_view text) { return read_float<float>(text); }

double shortest_double(float value) {
    if (!std::isfinite(value)) return value;
    char text[64];
    // value must reach to_chars as a float: widened first, it would be written with the digits
    // that tell doubles apart.
    auto written = std::to_chars(text, text + sizeof text, value);
    double out = value;
    std::from_chars(text, written.ptr, out);
    return out;
}
std::optional<double> read_f64(std::string_view text) { return read_float<double>(text); }

}  // namespace tarnowick::runtime
