#pragma once
// Reading what programs print (Unicode white space, decimal numbers) and writing 32-bit
// floats the way they read.
// Pure: no asio, so the parsers of remote command output that use it stay fuzzable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnowick::runtime {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Byte length of the white space at the start of text (0 when there is none). Ill-formed
// UTF-8 counts as a character that is not white space.
std::size_t white_space_prefix(std::string_view text);
// Byte offset and length of the first white-space character; npos and 0 when there is none.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view text);

std::string_view trim_white_space(std::string_view text);

// The words between runs of white space; none for a text that is blank.
std::vector<std::string_view> split_white_space(std::string_view text);

// An optional "+", then ASCII digits only, within the type's range.
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint64_t> read_u64(std::string_view text);

// A decimal number: an optional sign, digits with at most one ".", at least one digit, an
// optional exponent ("e" or "E", optional sign, digits); or "inf", "infinity", "nan" in any
// case. Rounded to nearest; too large gives infinity, too small zero. No locale.
std::optional<float> read_f32(std::string_view text);
std::optional<double> read_f64(std::string_view text);

// The double that prints like the float: the float's shortest decimal text read back, so
// a JSON writer gives 0.15 for 0.15f, not 0.15000000596046448. Non-finite values pass
// through (JSON writers turn them into null).
double shortest_double(float value);

}  // namespace tarnowick::runtime
