#pragma once
// Standard base64 (alphabet with '+' and '/', '=' padding), strict on decoding: canonical
// padding, zero unused bits, nothing outside the alphabet (no white space, no URL-safe
// characters). Pure: usable by parsers and fuzz targets.
//
// Decoding errors, in the order they are checked:
//   "Invalid symbol {byte}, offset {i}."  the first character outside the alphabet, or
//   "Invalid padding"                     when that character is an '=' before the end
//   "Invalid input length: {symbols}"     a symbol count that no byte string encodes to
//   "Invalid padding"                     missing or extra '=' at the end
//   "Invalid last symbol {byte}, offset {i}."  unused bits of the last symbol not zero
// ({byte} is the character's byte value in decimal, {i} its byte offset.)

#include "crypto/secret.hpp"
#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The length of the text for that many bytes, and the text written at out (which has
// room for exactly that), for callers that embed it in a larger buffer.
std::size_t base64_encoded_size(std::size_t bytes);
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
std::string base64_encode(std::string_view bytes);
// For key material: the text is kept in a zeroing container.
SecretString base64_encode_secret(std::span<const std::uint8_t> bytes);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// For key material: the bytes are kept in a zeroing container.
Result<SecretBytes> base64_decode_secret(std::string_view text);

}  // namespace tarnowick::crypto
