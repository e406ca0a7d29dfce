#pragma once
// cl100k_base token counter: PCRE2 pre-splitting, byte-pair merging over the ranks embedded
// at build time, special tokens always allowed. Pure: no asio, no I/O.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::ai {

class Tokenizer {
public:
    // Builds the tables from the embedded vocabulary. Costly (tens of milliseconds); use
    // get_tokenizer() for the shared instance.
    Tokenizer();
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Token ids of `text`, with every special token ("<|endoftext|>", ...) allowed. Any thread.
    // Bytes that are not valid UTF-8 are encoded one byte token each.
    std::vector<std::uint32_t> encode(std::string_view text) const;
    std::size_t count(std::string_view text) const;

    // The bytes of the tokens, back to back; unknown ids contribute nothing.
    std::string decode_bytes(std::span<const std::uint32_t> tokens) const;
    // The decoded text, or nothing when the bytes are not valid UTF-8 (a character split
    // between tokens).
    std::optional<std::string> decode(std::span<const std::uint32_t> tokens) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide tokenizer, built by the first caller (concurrent first callers wait for
// that one build) and shared afterwards.
const Tokenizer& get_tokenizer();

// Number of cl100k_base tokens of `text`, special tokens allowed.
std::size_t count_tokens(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarnowick::ai
