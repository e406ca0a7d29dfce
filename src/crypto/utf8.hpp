#pragma once
// UTF-8 validation with the error descriptions the UI shows after "Invalid UTF-8: ".
// Pure.

#include "runtime/result.hpp"

#include <string_view>

namespace tarnowick::crypto {

// Fails with "invalid utf-8 sequence of {n} bytes from index {i}", where n (1 to 3) is the
// length of the maximal ill-formed subpart starting at byte i, or with
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside a sequence.
Result<void> check_utf8(std::string_view text);

}  // namespace tarnowick::crypto
