#pragma once
// Secret redaction for text that leaves the program towards the AI provider. Three layers in
// this order: private and public key blocks; values of keyword assignments (password=...,
// "token": ...), line by line; well-known credential shapes, passwords in URLs and bearer
// tokens in all remaining text. Pure and stateless; linear in the input, never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::ai {

inline constexpr std::string_view redacted_marker = "[REDACTED]";

// A byte range [begin, end) within the text it was computed for.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// The whole redaction. Text without a recognised secret comes back byte for byte.
std::string redact_secrets(std::string_view text);

// The token layer alone: credential shapes, URL passwords, the token after "bearer".
std::string mask_tokens(std::string_view text);

// For the text after a keyword and its separator ("=" or ":") at `position` of `line`, the
// range of the secret value to replace, or nothing when there is no value or it is a
// placeholder.
std::optional<TextRange> assignment_value_range(std::string_view line, std::size_t position);

// False for an empty text and for placeholders (none, <name>, $NAME, ${name}, {{...}},
// your_..., xxxx, ...); true for anything taken as a real value.
bool looks_like_value(std::string_view text);

}  // namespace tarnowick::ai
