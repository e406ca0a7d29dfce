/*
 * Checks the base64 encoder and decoder against fixed vectors, OpenSSL's encoder and a table of
 * malformed texts. Valid bytes are encoded, compared with the expected text and decoded back,
 * while malformed texts must give an exact error message. The round-trip and rejection tests also
 * put the same inputs through the secret variants, so both decoders have to agree on results and
 * on errors.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using namespace tarnowick;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// OpenSSL's encoder as an independent oracle for valid input.
std::string openssl_encode(const std::vector<std::uint8_t>& bytes) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8, without the NUL,
    // and the resize below drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

TEST(Base64, RfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(crypto::base64_encode(plain), encoded);
        auto decoded = crypto::base64_decode(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
    }
}

TEST(Base64, AgreesWithOpenSslAndRoundTrips) {
    // A fixed seed gives the same inputs on every run, so a failing length can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::vector<std::vector<std::uint8_t>> inputs{all};
    // Lengths 0 to 70 go through every remainder modulo 3 many times, so texts ending in no, one
    // and two '=' are all compared.
    for (std::size_t length = 0; length <= 70; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        inputs.push_back(bytes);
    }
    for (const auto& bytes : inputs) {
        std::string encoded = crypto::base64_encode(bytes);
        ASSERT_EQ(encoded, openssl_encode(bytes)) << "length " << bytes.size();
        auto decoded = crypto::base64_decode(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes);

        auto secret = crypto::base64_decode_secret(encoded);
        ASSERT_TRUE(secret.ok());
        // The form of std::equal with four iterators compares the lengths too, so a truncated
        // secret would fail here.
        EXPECT_TRUE(std::equal(secret->span().begin(), secret->span().end(), bytes.begin(), bytes.end()));
        EXPECT_EQ(crypto::base64_encode_secret(bytes).view(), encoded);
    }
}

TEST(Base64, RejectsEveryNonCanonicalForm) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Offsets count from zero and symbols are given as byte values. "AAAAA===" reports length 5,
    // so the padding is not counted. For "Zh==" the 'h' is value 33, binary 100001; one byte uses
    // only its top two bits, and the rest, 0001, must be zero. "Zg==" with 'g' = 32 is the
    // accepted spelling of the same byte.
    const Case cases[] = {
        // Outside the alphabet: white space, URL-safe characters, non-ASCII bytes.
        {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
        {"Zm9vYg==\n", "Invalid padding"},  // the '=' comes before the line break
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"\tZm9v", "Invalid symbol 9, offset 0."},
        {"Zm9v-A==", "Invalid symbol 45, offset 4."},
        {"Zm9v_w==", "Invalid symbol 95, offset 4."},
        {"Zm9\xc3\xa9", "Invalid symbol 195, offset 3."},
        {"A!", "Invalid symbol 33, offset 1."},
        {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
        // Impossible symbol counts.
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"AAAAA===", "Invalid input length: 5"},
        // Missing, extra or misplaced padding.
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"Zm9v====", "Invalid padding"},
        {"=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zg==Zg==", "Invalid padding"},
        {"Z=g=", "Invalid padding"},
        {"=Zm9", "Invalid padding"},
        // Unused bits of the last symbol set.
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
    };
    for (const auto& c : cases) {
        auto decoded = crypto::base64_decode(c.text);
        // PrintToString escapes control bytes, which keeps cases with a NUL or a line break
        // readable in the failure message.
        ASSERT_FALSE(decoded.ok()) << testing::PrintToString(c.text);
        EXPECT_EQ(decoded.error(), c.error) << testing::PrintToString(c.text);
        auto secret = crypto::base64_decode_secret(c.text);
        ASSERT_FALSE(secret.ok());
        EXPECT_EQ(secret.error(), c.error);
    }
}

TEST(Base64, LargeInputRoundTrips) {
    // One byte more than a multiple of three, so the large text also ends in "==".
    std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 1);
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string encoded = crypto::base64_encode(bytes);
    EXPECT_EQ(encoded, openssl_encode(bytes));
    auto decoded = crypto::base64_decode(encoded);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(*decoded == bytes);
}
