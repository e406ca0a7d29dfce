#pragma once
// The small text notions every import reader shares: Unicode white-space trimming, the
// lines of a text, and the strict unsigned numbers of the import formats. Inputs are
// valid UTF-8 (every decoder of charset.hpp produces it). Pure: no asio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::import {

// The length in bytes of the Unicode white-space character (session_log::is_white_space)
// at the start of text, 0 when text does not begin with one. U+FEFF is no white space.
std::size_t white_space_at(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// The lines of a text: split at LF, one CR before each LF dropped, no empty last piece
// after a final LF. Views into text.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
};

// Digits alone (0-9, and a-f or A-F for base 16) up to max; no sign, not empty.
std::optional<std::uint32_t> parse_digits(std::string_view digits, unsigned base, std::uint32_t max);
// Digits with an optional leading "+": nothing else, no blanks, no "-", not empty.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
// Hexadecimal digits (either case) with an optional leading "+", no "0x".
std::optional<std::uint16_t> parse_u16_hex(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tarnowick::import
