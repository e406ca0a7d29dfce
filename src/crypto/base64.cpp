/*
 * Converts bytes to base64 text and back with lookup tables built at compile time. Encoding sizes
 * the output up front and writes it through encode_into. Decoding first measures the text with
 * layout_of, allocates exactly that many bytes, and lets decode_into fill them while checking
 * every symbol. The ordinary and the secret variants share these workers and differ only in the
 * container that receives the result.
 */
#include "crypto/base64.hpp"

#include <array>
#include <cstring>

namespace tarnowick::crypto {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers have bit 0x80 set, while real symbol values end at 63, so a single test of that bit
// catches either.
constexpr std::uint8_t not_symbol = 0xFF;
constexpr std::uint8_t pad_symbol = 0xFE;

constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_symbol);
    // Stops at 64 because the array also holds the literal's terminating zero, which must stay
    // not_symbol.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    table['='] = pad_symbol;
    return table;
}();


// Two symbols per lookup: terminal output is encoded byte for byte as it arrives, and
// halving the lookups and stores is most of the encoder's cost.
constexpr std::array<char, 2 * 4096> pair_table = [] {
    std::array<char, 2 * 4096> table{};
    // The index is 12 bits, two symbols of 6 bits each: 1238 is 19 and 22, giving "TW".
    for (std::size_t i = 0; i < 4096; ++i) {
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}();

void encode_into(const std::uint8_t* in, std::size_t size, char* out) {
    std::size_t i = 0;
    // Three bytes become two 12-bit indexes: "Man" is 0x4D616E, split into 0x4D6 for "TW" and
    // 0x16E for "Fu".
    for (; i + 3 <= size; i += 3, out += 4) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, &pair_table[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &pair_table[2 * (v & 0xFFF)], 2);
    }
    // One leftover byte fills two symbols and two fill three; the missing low bits are zero, which
    // decode_into insists on.
    std::size_t rest = size - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        out[0] = alphabet[(v >> 18) & 63];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out[0] = alphabet[(v >> 18) & 63];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

// The text split into its symbols and its trailing '=' run.
struct Layout {
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t decoded = 0;
};

// Only the '=' run at the very end counts as padding; an earlier '=' remains among the symbols and
// is refused later. "QUI=" has 3 symbols and 1 padding, so 2 decoded bytes. A remainder of 1 adds
// no bytes, as 6 bits cannot hold one.
Layout layout_of(std::string_view text) {
    Layout layout;
    while (layout.padding < text.size() && text[text.size() - 1 - layout.padding] == '=')
        ++layout.padding;
    layout.symbols = text.size() - layout.padding;
    std::size_t rest = layout.symbols % 4;
    layout.decoded = layout.symbols / 4 * 3 + (rest >= 2 ? rest - 1 : 0);
    return layout;
}

// Scans again from the start of the failing group, so the error names the first bad character in
// it, not just the group.
Error bad_symbol(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::uint8_t value = decode_table[byte];
        if (value == pad_symbol) return err("Invalid padding");
        if (value == not_symbol) return errf("Invalid symbol {}, offset {}.", unsigned{byte}, i);
    }
    return err("Invalid padding");  // unreachable for callers that saw a bad symbol
}

// Writes layout.decoded bytes to out.
Result<void> decode_into(std::string_view text, const Layout& layout, std::uint8_t* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t rest = layout.symbols % 4;
    std::size_t full = layout.symbols - rest;
    for (std::size_t i = 0; i < full; i += 4, out += 3) {
        std::uint32_t a = decode_table[in[i]], b = decode_table[in[i + 1]];
        std::uint32_t c = decode_table[in[i + 2]], d = decode_table[in[i + 3]];
        // One test covers all four symbols, and it comes before the write, so a bad group stores
        // nothing.
        if ((a | b | c | d) & 0x80) return bad_symbol(text, i);
        std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    std::uint32_t tail[3] = {0, 0, 0};
    // The leftover symbols are checked before length and padding, which keeps the order of errors
    // promised in the header.
    for (std::size_t k = 0; k < rest; ++k) {
        tail[k] = decode_table[in[full + k]];
        if (tail[k] & 0x80) return bad_symbol(text, full + k);
    }
    if (rest == 1) return errf("Invalid input length: {}", layout.symbols);
    // Remainders 0, 2 and 3 require 0, 2 and 1 padding characters.
    if (layout.padding != (4 - rest) % 4) return err("Invalid padding");
    if (rest == 0) return {};
    std::size_t last = layout.symbols - 1;
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 bits for two bytes,
    // leaving 2. Were set bits accepted, several texts would decode to the same bytes.
    std::uint32_t unused_mask = rest == 2 ? 0x0F : 0x03;
    if (tail[rest - 1] & unused_mask)
        return errf("Invalid last symbol {}, offset {}.", unsigned{in[last]}, last);
    std::uint32_t v = (tail[0] << 18) | (tail[1] << 12) | (tail[2] << 6);
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out[1] = static_cast<std::uint8_t>(v >> 8);
    return {};
}

}  // namespace

// Rounds up to whole groups: 0 bytes need 0 characters, 1 to 3 need 4, and 4 need 8.
std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) { encode_into(bytes.data(), bytes.size(), out); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    encode_into(bytes.data(), bytes.size(), out.data());
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SecretString base64_encode_secret(std::span<const std::uint8_t> bytes) {
    SecretString out(base64_encoded_size(bytes.size()));
    encode_into(bytes.data(), bytes.size(), out.data());
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    Layout layout = layout_of(text);
    std::vector<std::uint8_t> out(layout.decoded);
    TARNOWICK_CHECK(decode_into(text, layout, out.data()));
    return out;
}

// Decodes straight into the zeroing container, so no ordinary vector holds the bytes on the way.
Result<SecretBytes> base64_decode_secret(std::string_view text) {
    Layout layout = layout_of(text);
    SecretBytes out(layout.decoded);
    TARNOWICK_CHECK(decode_into(text, layout, out.data()));
    return out;
}

}  // namespace tarnowick::crypto
