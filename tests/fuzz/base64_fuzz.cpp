// Strict base64 on any bytes and any text (a damaged credentials.json or master.json holds
// such texts). Beyond "no crash":
// - decoding the encoding of any bytes gives them back, in the plain and the zeroing forms;
// - a text that decodes is canonical: encoding its bytes gives the very same text, so every
//   non-canonical text is refused;
// - a refusal is one of the decoder's messages and names a byte that is really there;
// - the plain and the zeroing decoder agree on every text.

#include "crypto/base64.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace crypto = tarnowick::crypto;

constexpr const char* target = "base64";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c) { return alphabet.find(c) != std::string_view::npos; }

// "<prefix>{byte}, offset {i}." naming text[i] == byte.
bool names_a_byte(std::string_view message, std::string_view prefix, std::string_view text,
                  unsigned char& byte) {
    if (!message.starts_with(prefix) || !message.ends_with(".")) return false;
    std::string_view rest = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    const std::size_t comma = rest.find(", offset ");
    if (comma == std::string_view::npos) return false;
    unsigned value = 0;
    std::size_t offset = 0;
    auto a = std::from_chars(rest.data(), rest.data() + comma, value);
    std::string_view off = rest.substr(comma + 9);
    auto b = std::from_chars(off.data(), off.data() + off.size(), offset);
    if (a.ec != std::errc() || a.ptr != rest.data() + comma) return false;
    if (b.ec != std::errc() || b.ptr != off.data() + off.size()) return false;
    if (offset >= text.size() || static_cast<unsigned char>(text[offset]) != value) return false;
    byte = static_cast<unsigned char>(value);
    return true;
}

void check_refusal(std::string_view text, const std::string& message) {
    unsigned char byte = 0;
    if (message == "Invalid padding") return;
    if (names_a_byte(message, "Invalid symbol ", text, byte)) {
        CHECK(!in_alphabet(static_cast<char>(byte)) && byte != '=', "a symbol of the alphabet called invalid");
        return;
    }
    if (names_a_byte(message, "Invalid last symbol ", text, byte)) {
        CHECK(in_alphabet(static_cast<char>(byte)), "a last symbol outside the alphabet");
        return;
    }
    constexpr std::string_view length_prefix = "Invalid input length: ";
    CHECK(message.starts_with(length_prefix), "an unknown refusal");
    std::size_t symbols = 0;
    std::string_view n = std::string_view(message).substr(length_prefix.size());
    auto r = std::from_chars(n.data(), n.data() + n.size(), symbols);
    CHECK(r.ec == std::errc() && r.ptr == n.data() + n.size(), "length is not a number");
    const std::size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    CHECK(symbols == text.size() - padding && symbols % 4 == 1, "length names no impossible symbol count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string encoded = crypto::base64_encode(bytes);
    CHECK(encoded.size() == (size + 2) / 3 * 4, "encoded length");
    auto decoded = crypto::base64_decode(encoded);
    CHECK(decoded.ok(), "an encoding does not decode");
    CHECK(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()), "decode of encode differs");
    const auto encoded_secret = crypto::base64_encode_secret(bytes);
    CHECK(encoded_secret.view() == encoded, "zeroing encoder differs");

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto plain = crypto::base64_decode(text);
    auto secret = crypto::base64_decode_secret(text);
    CHECK(plain.ok() == secret.ok(), "zeroing decoder disagrees");
    if (!plain.ok()) {
        CHECK(plain.error() == secret.error(), "zeroing decoder refuses with other words");
        check_refusal(text, plain.error());
        return 0;
    }
    CHECK(std::equal(plain->begin(), plain->end(), secret->data(), secret->data() + secret->size()),
          "zeroing decoder gives other bytes");
    CHECK(crypto::base64_encode(*plain) == text, "a non-canonical text was accepted");
    return 0;
}
