/*
 * Checks key derivation, the stored form of encrypted text, the UTF-8 check, the containers for
 * secrets and the random values. Fixed expected strings pin the formats byte for byte, so a change
 * that would still round-trip but no longer read existing data fails here. Keys come either from a
 * derivation or from a helper that fills them with one byte value, and are compared as hex text.
 * The asynchronous derivations are driven to their end on an I/O context and must give the same
 * key as the direct calls.
 */
#include "crypto/crypto.hpp"

#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

using namespace tarnowick;
using crypto::VaultKey;

namespace {

// Writes two lowercase digits per byte, high half first: 0xAB becomes "ab". A 32-byte key
// therefore gives 64 characters, and an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Gives the bytes 0, 1, 2 and so on; the cast makes them start again at 0 after 255. The salts
// built this way are the same on every run, which the known answers need.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// The span points into the caller's characters without copying them, so the text must outlive it.
// String literals do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Makes a key without running a derivation. Two different fill values give two different keys,
// which is how the tests get a wrong key.
VaultKey key_filled(std::uint8_t value) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(value);
    return VaultKey(bytes);
}

using test::run_on_io;

// Known answers, computed independently with libargon2, libsodium and Python's hashlib.
constexpr auto horse_salt16 = "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc";
constexpr auto horse_salt32 = "8e763aea12cdabbd4f619d5043d342cd08c8e7f333d6d6907bc57a5bbee73dee";
constexpr auto empty_salt8 = "d9cd18f65ff06c2e78cb619d0f21b6a8164bb672e793110790a0c61f13f766ac";

}  // namespace

// ---- Argon2id ----

TEST(CryptoArgon2id, KnownAnswers) {
    struct Case {
        std::string password;
        std::vector<std::uint8_t> salt;
        std::string key;
    };
    // The 16-byte salt is a prefix of the 32-byte one. A derivation that used just the first 16
    // salt bytes would give both rows the same key, and the second would fail.
    const Case cases[] = {
        {"correct horse battery", counting_bytes(16), horse_salt16},
        {"correct horse battery", counting_bytes(32), horse_salt32},
    };
    for (const auto& c : cases) {
        auto key = crypto::derive_key_from_password(c.password, c.salt);
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(hex(key->bytes()), c.key) << "salt of " << c.salt.size() << " bytes";
    }
}

// Seven bytes is one below the shortest salt that is accepted; the next test succeeds with eight.
// Too short a salt comes back as an error result, not as an exception.
TEST(CryptoArgon2id, SaltUnderEightBytesFails) {
    auto key = crypto::derive_key_from_password("pw", counting_bytes(7));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "Argon2 hash failed: Salt is too short");
    EXPECT_FALSE(crypto::derive_key_from_password("pw", {}).ok());
}

// Eight bytes is the lower bound for the salt, and an empty password is allowed. The async key is
// checked against the known answer first, so two equally wrong results cannot pass.
TEST(CryptoArgon2id, AsyncGivesTheSyncKeyForAnEightByteSalt) {
    std::vector<std::uint8_t> salt(8, 0);
    auto async_key = run_on_io(crypto::derive_key_async(crypto::SecretString(""), salt));
    ASSERT_TRUE(async_key.ok()) << async_key.error();
    EXPECT_EQ(hex(async_key->bytes()), empty_salt8);
    auto sync_key = crypto::derive_key_from_password("", salt);
    ASSERT_TRUE(sync_key.ok());
    EXPECT_TRUE(*async_key == *sync_key);
}

// The async call puts its own prefix before the text that the direct call gives for the same salt.
TEST(CryptoArgon2id, AsyncWithSevenByteSaltReportsTheTaskFailure) {
    auto key = run_on_io(crypto::derive_key_async(crypto::SecretString("pw"), counting_bytes(7)));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "KDF task failed: Argon2 hash failed: Salt is too short");
}

// Here the job throws instead of returning an error. The exception must not escape to the waiting
// side: its text becomes the error after the same prefix, so callers handle both kinds of failure
// alike.
TEST(CryptoArgon2id, AThrowingBlockingJobBecomesTheTaskFailureText) {
    auto key = run_on_io(runtime::spawn_blocking("KDF", []() -> Result<VaultKey> {
        throw std::runtime_error("pool torn down");
    }));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "KDF task failed: pool torn down");
}

// ---- Legacy SHA-256 key and token ----

TEST(CryptoLegacyKey, KnownAnswers) {
    auto salt32 = counting_bytes(32);
    const std::string salt8 = "pepper!!";
    struct Case {
        std::string password;
        std::vector<std::uint8_t> salt;
        std::string key;
    };
    // Expected digests from coreutils sha256sum and Python's hashlib.
    const Case cases[] = {
        {"correct horse battery", salt32, "378a282e4aad390efdb209670bd7b0e0b13a301be343c0c12c41eccce579fe91"},
        // Empty password: the salt twice in a row.
        {"", {salt8.begin(), salt8.end()}, "69a3f1f57d5a1cbb11072367f70d6496dc2baec410f220e5974a168e770bde74"},
        // Empty salt: the password alone.
        {"abc", {}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // The direct legacy call returns the key itself, not a result, so there is no ok() to test
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(crypto::derive_key_legacy(c.password, c.salt).bytes()), c.key) << c.password;
    }
}

// The async form does return a result, since the task that runs it can fail even though the hash
// cannot.
TEST(CryptoLegacyKey, AsyncGivesTheSameKey) {
    auto key = run_on_io(crypto::derive_key_legacy_async(crypto::SecretString("correct horse battery"), counting_bytes(32)));
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(hex(key->bytes()), "378a282e4aad390efdb209670bd7b0e0b13a301be343c0c12c41eccce579fe91");
}

TEST(CryptoLegacyKey, TokenAndItsCheck) {
    VaultKey key = crypto::derive_key_legacy("correct horse battery", counting_bytes(32));
    // base64(SHA-256(key ‖ label)) from sha256sum and base64(1).
    const std::string token = "AzuomAdq5YSSG+zDqOCjGgk0Scgg6lwKcJb3ssSu1Ms=";
    EXPECT_EQ(crypto::legacy_token(key), token);
    EXPECT_TRUE(crypto::verify_legacy_token(token, key));

    std::string altered = token;
    // Picks a replacement that is sure to differ from the character in place. Index 5 of this
    // token is 'A', so it becomes 'B'.
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    // The 44 characters are also tried without their padding, with one '=' too many, and empty.
    // The last entry keeps 40 characters and ends in valid base64 of the right length, so a check
    // that stopped before the final bytes would accept it.
    const std::string rejected[] = {altered, token.substr(0, 43), token + "=", "", token.substr(0, 40) + "AAA="};
    for (const auto& t : rejected) EXPECT_FALSE(crypto::verify_legacy_token(t, key)) << t;
    EXPECT_FALSE(crypto::verify_legacy_token(token, crypto::derive_key_legacy("wrong", counting_bytes(32))));
}

// ---- AES-256-GCM stored form ----

TEST(CryptoStoredForm, DecryptsKnownAnswers) {
    VaultKey zero = key_filled(0);
    auto empty = crypto::decrypt_with_key("AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw==", zero);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->view(), "");

    // Sixteen bytes of text plus 28 of overhead make 44 bytes, hence 60 characters.
    auto nuls = crypto::decrypt_with_key("AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk=", zero);
    ASSERT_TRUE(nuls.ok()) << nuls.error();
    // The count constructor keeps the NUL characters. The decrypted view must carry its length
    // too, since reading it as a C string would stop at the first byte.
    EXPECT_EQ(nuls->view(), std::string(16, '\0'));
}

TEST(CryptoStoredForm, RoundTripsAndHasTheDocumentedLength) {
    VaultKey key = key_filled(7);
    // Lengths here are bytes, not characters, so the accented text with the emoji counts more than
    // it shows on screen.
    const std::string texts[] = {"", "a", "hunter2", "pässwörd 🔑", std::string(1000, 'x'),
                                 std::string(100000, 'y')};
    for (const auto& text : texts) {
        auto sealed = crypto::encrypt_with_key(text, key);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        // The sealed bytes are the text plus 28: a 12-byte nonce and the 16-byte GCM tag. Base64
        // writes four characters for each started group of three, and adding 2 before the integer
        // division rounds up. For "hunter2", 7 + 28 = 35 bytes, (35 + 2) / 3 = 12 groups, 48
        // characters.
        EXPECT_EQ(sealed->size(), 4 * ((text.size() + 28 + 2) / 3));
        auto raw = crypto::base64_decode(*sealed);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw->size(), text.size() + 28);
        auto plain = crypto::decrypt_with_key(*sealed, key);
        ASSERT_TRUE(plain.ok()) << plain.error();
        // Compares inside EXPECT_TRUE so that a failure prints the length and not up to 100000
        // characters.
        EXPECT_TRUE(plain->view() == text) << "length " << text.size();
    }
}

// With no text, 28 bytes remain: nine full groups and one byte over, so the tenth group ends in
// two padding characters.
TEST(CryptoStoredForm, EmptyTextGivesFortyCharacters) {
    auto sealed = crypto::encrypt_with_key("", key_filled(1));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), 40u);
    EXPECT_TRUE(sealed->ends_with("=="));
}

// Under AES-GCM, using a nonce twice with one key exposes how the two texts relate and weakens the
// tag, so equal text must still seal differently.
TEST(CryptoStoredForm, EveryEncryptionUsesAFreshNonce) {
    VaultKey key = key_filled(2);
    auto a = crypto::encrypt_with_key("same text", key);
    auto b = crypto::encrypt_with_key("same text", key);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // Twelve bytes are exactly four base64 groups, so these 16 characters hold the nonce and
    // nothing of the ciphertext.
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));  // the nonce's characters
    EXPECT_EQ(crypto::decrypt_with_key(*a, key)->view(), "same text");
    EXPECT_EQ(crypto::decrypt_with_key(*b, key)->view(), "same text");
}

TEST(CryptoStoredForm, DecryptionErrors) {
    VaultKey key = key_filled(3);
    auto sealed = crypto::encrypt_with_key("secret value", key).value();
    const std::string fixed = "Decryption failed: aead operation failed";

    // Encryption takes any bytes, which lets the table seal text that is not UTF-8 and reach the
    // check made after decryption.
    auto seal_raw = [&](std::string_view plain) { return crypto::encrypt_with_key(plain, key).value(); };
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The rows follow the order of the checks: base64, then the minimum of 28 bytes, then the
    // cipher, then UTF-8. "secret value" seals to 40 bytes or 56 characters; cutting four leaves
    // 39 bytes of valid base64, so only the tag can reject it. The text "ab" seals to 30 bytes, 40
    // characters without padding, so the line break is the bad symbol at offset 40. After the
    // padded text, the same line break makes the '=' signs the error instead.
    const Case cases[] = {
        {"27 bytes", crypto::base64_encode(std::vector<std::uint8_t>(27, 0)),
         "Invalid data: Encrypted data too short"},
        {"empty text", "", "Invalid data: Encrypted data too short"},
        {"28 bytes pass to the cipher", crypto::base64_encode(std::vector<std::uint8_t>(28, 0)), fixed},
        {"last four characters cut", sealed.substr(0, sealed.size() - 4), fixed},
        {"padding removed", seal_raw("").substr(0, 38), "Base64 decode error: Invalid padding"},
        {"not base64", "!!!!", "Base64 decode error: Invalid symbol 33, offset 0."},
        {"line break", seal_raw("ab") + "\n", "Base64 decode error: Invalid symbol 10, offset 40."},
        {"equals sign inside", sealed + "\n", "Base64 decode error: Invalid padding"},
        {"not UTF-8", seal_raw("\xff"), "Decryption failed: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut UTF-8", seal_raw("ab\xE2\x82"), "Decryption failed: Invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        auto plain = crypto::decrypt_with_key(c.text, key);
        ASSERT_FALSE(plain.ok()) << c.name;
        EXPECT_EQ(plain.error(), c.error) << c.name;
    }

    // A wrong key gives the same text as damaged data; the caller cannot tell the two apart.
    auto other_key = crypto::decrypt_with_key(sealed, key_filled(4));
    ASSERT_FALSE(other_key.ok());
    EXPECT_EQ(other_key.error(), fixed);
}

TEST(CryptoStoredForm, AnyAlteredByteFailsAlike) {
    VaultKey key = key_filled(5);
    auto raw = crypto::base64_decode(crypto::encrypt_with_key("abc", key).value()).value();
    // Three bytes of text make 31 sealed bytes, so the loop covers nonce, ciphertext and tag, each
    // with its lowest and its highest bit flipped. The altered bytes are encoded again, so base64
    // stays valid and the failure comes from the cipher.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x80}) {
            auto altered = raw;
            altered[i] ^= flip;
            auto plain = crypto::decrypt_with_key(crypto::base64_encode(altered), key);
            ASSERT_FALSE(plain.ok()) << "byte " << i;
            EXPECT_EQ(plain.error(), "Decryption failed: aead operation failed") << "byte " << i;
        }
    }
}

TEST(CryptoVerifyKey, TrueOnlyForTheVerifierUnderTheSameKey) {
    VaultKey key = key_filled(9);
    const std::string token = crypto::encrypt_with_key(crypto::VAULT_VERIFIER, key).value();
    // 76 characters hold 55 to 57 bytes, so without the overhead the verifier has 27 to 29. A
    // verifier of another length changes this number.
    EXPECT_EQ(token.size(), 76u);
    EXPECT_TRUE(crypto::verify_key(token, key));

    std::string verifier(crypto::VAULT_VERIFIER);
    std::string near = verifier;
    // Changes the last character only, so a comparison that ends early would miss it.
    near.back() ^= 1;
    struct Case {
        std::string name;
        std::string token;
    };
    // The first four tokens decrypt well under this key, and only the comparison with the verifier
    // can refuse them. The prefix and the extended text catch a comparison limited to the shorter
    // length. The others fail in decryption, which verify_key reports as a plain false.
    const Case cases[] = {
        {"another text", crypto::encrypt_with_key("not the verifier", key).value()},
        {"verifier with a changed character", crypto::encrypt_with_key(near, key).value()},
        {"verifier prefix", crypto::encrypt_with_key(verifier.substr(0, 27), key).value()},
        {"verifier and more", crypto::encrypt_with_key(verifier + "!", key).value()},
        {"right text, other key", crypto::encrypt_with_key(verifier, key_filled(10)).value()},
        {"malformed", "not a token"},
        {"too short", crypto::base64_encode(std::vector<std::uint8_t>(20, 1))},
    };
    for (const auto& c : cases) EXPECT_FALSE(crypto::verify_key(c.token, key)) << c.name;
}

// ---- UTF-8 descriptions ----

TEST(CryptoUtf8, Descriptions) {
    struct Case {
        std::string text;
        std::string error;  // empty: valid
    };
    // The byte count in an error covers the part that could still have begun a valid character: in
    // "x", E2, 82, "(" that is two bytes from index 1. "Incomplete" is used when the text ends
    // inside a character that was valid so far. The split literal before "A" stops the compiler
    // from reading the A as a hex digit.
    const Case cases[] = {
        {"", ""},
        {"plain ascii and more than eight bytes", ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},  // é € 😀 U+10FFFF
        {std::string("\0", 1), ""},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"abc\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 3"},          // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // past U+10FFFF
        {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE2(", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"12345678\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 8"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
        {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto r = crypto::check_utf8(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a good result.
            EXPECT_TRUE(r.ok()) << testing::PrintToString(c.text) << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
            EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.text);
        }
    }
}

// ---- Secret containers ----

TEST(CryptoSecrets, VaultKeyMoveLeavesZerosBehind) {
    VaultKey a = key_filled(0xAB);
    VaultKey b(std::move(a));
    // Reading the moved-from key is intended: the move has to overwrite the source's 32 bytes, or
    // a second copy of the secret would stay in memory.
    EXPECT_EQ(hex(a.bytes()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
    std::string ab;
    for (int i = 0; i < 32; ++i) ab += "ab";
    EXPECT_EQ(hex(b.bytes()), ab);

    VaultKey c = key_filled(1);
    // Move assignment follows the same rule, and the target's former bytes give way to the new
    // key.
    c = std::move(b);
    EXPECT_EQ(hex(b.bytes()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(c == key_filled(0xAB));
    EXPECT_TRUE(c.clone() == c);
    EXPECT_FALSE(c == key_filled(0xAA));
}

// The length must be exactly 32; one byte less or more gives an empty optional instead of a cut or
// padded key.
TEST(CryptoSecrets, VaultKeyFromBytesNeedsThirtyTwo) {
    EXPECT_FALSE(VaultKey::from_bytes(counting_bytes(31)).has_value());
    EXPECT_FALSE(VaultKey::from_bytes(counting_bytes(33)).has_value());
    auto key = VaultKey::from_bytes(counting_bytes(32));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->bytes()), hex(counting_bytes(32)));
}

TEST(CryptoSecrets, StringsAndBytesMoveWithoutLeavingACopy) {
    crypto::SecretString s("hunter2");
    EXPECT_STREQ(s.c_str(), "hunter2");
    crypto::SecretString t(std::move(s));
    EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
    // A moved-from string still hands out a valid, empty C string.
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(t.view(), "hunter2");
    EXPECT_EQ(t.clone().view(), "hunter2");

    crypto::SecretBytes b(bytes_of("key material"));
    crypto::SecretBytes c(std::move(b));
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.size(), 12u);
    c.clear();
    EXPECT_TRUE(c.empty());

    std::string plain = "a parsed password argument";
    // Takes an ordinary std::string, for secrets that arrive outside the containers, and leaves it
    // empty.
    crypto::wipe(plain);
    EXPECT_TRUE(plain.empty());
}

// ---- Random values ----

TEST(CryptoRandom, SaltsAndUuids) {
    auto a = crypto::generate_salt();
    auto b = crypto::generate_salt();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = crypto::uuid_v4();
        // The pattern fixes the version digit 4 and a variant digit of 8, 9, a or b, as a random
        // UUID requires.
        EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 200 means that no value came twice.
    EXPECT_EQ(seen.size(), 200u);
}
