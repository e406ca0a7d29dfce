#pragma once
// Character-set decoding of import files into UTF-8. Every function here returns valid
// UTF-8 whatever the input: a malformed sequence becomes U+FFFD. Pure: no asio.

#include <string>
#include <string_view>

namespace tarnowick::import {

inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// One U+FFFD per maximal ill-formed subpart (Unicode's recommended practice), so that a
// truncated sequence costs one character, not one per byte.
std::string decode_utf8(std::string_view bytes);

// Without a byte-order mark. A lone surrogate gives U+FFFD, and so does an odd last
// byte.
std::string decode_utf16le(std::string_view bytes);
std::string decode_utf16be(std::string_view bytes);

// Through iconv. The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) give U+FFFD.
std::string decode_windows_1252(std::string_view bytes);

// The rule for MobaXterm files: a UTF-8 byte-order mark means UTF-8, FF FE UTF-16
// little-endian, FE FF UTF-16 big-endian (each without its mark); anything else is
// Windows-1252, UTF-8 without a mark included.
std::string decode_mobaxterm(std::string_view bytes);

// The file minus a leading UTF-8 byte-order mark, decoded as UTF-8.
std::string decode_utf8_without_bom(std::string_view bytes);

}  // namespace tarnowick::import
