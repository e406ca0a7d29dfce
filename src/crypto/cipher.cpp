/*
 * Encrypts text into a single base64 string and reverses it, using AES-256-GCM through OpenSSL's
 * EVP interface. The string carries nonce, ciphertext and tag in that order, so decryption needs
 * nothing but the key. encrypt_with_key builds the three parts in one buffer; decrypt_with_key
 * finds them again by their fixed sizes, and verify_key relies on it to test a key against a known
 * plaintext. Failures get their text from crypto_error.
 */
#include "crypto/cipher.hpp"

#include "crypto/base64.hpp"
#include "crypto/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tarnowick::crypto {

namespace {

// Both sizes are part of the stored form: decryption locates the body and tag from them, so
// changing either makes existing texts unreadable.
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
// GCM encrypts at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t max_plaintext_bytes = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger texts go through in pieces.
constexpr std::size_t max_update_bytes = std::size_t{1} << 30;

// The one text for every cipher failure: a wrong key and altered data must look alike.
constexpr std::string_view cipher_failure = "aead operation failed";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error failure(CryptoError kind) { return crypto_error(kind, cipher_failure); }

}  // namespace

Error crypto_error(CryptoError kind, std::string_view detail) {
    switch (kind) {
        case CryptoError::EncryptionFailed: return errf("Encryption failed: {}", detail);
        case CryptoError::DecryptionFailed: return errf("Decryption failed: {}", detail);
        case CryptoError::Base64Decode: return errf("Base64 decode error: {}", detail);
        // Leaves the switch so that the return below serves this kind and also ends the function
        // for any value outside the enumerators.
        case CryptoError::InvalidData: break;
    }
    return errf("Invalid data: {}", detail);
}

Result<std::string> encrypt_with_key(std::string_view plaintext, const VaultKey& key) {
    if (plaintext.size() > max_plaintext_bytes) return failure(CryptoError::EncryptionFailed);
    // One allocation holds all three parts. A 28-byte plaintext gives 12 + 28 + 16 = 56 bytes, or
    // 76 base64 characters.
    std::vector<std::uint8_t> sealed(nonce_bytes + plaintext.size() + tag_bytes);
    std::uint8_t* nonce = sealed.data();
    std::uint8_t* body = nonce + nonce_bytes;
    std::uint8_t* tag = body + plaintext.size();
    // The nonce must be new for each call: GCM loses both secrecy and tamper detection when one
    // repeats under the same key.
    if (!random_bytes(std::span(nonce, nonce_bytes)).ok())
        return crypto_error(CryptoError::EncryptionFailed, "Random number generation failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1)
        return failure(CryptoError::EncryptionFailed);
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    // An empty plaintext skips the loop and still gets a tag. GCM returns as many bytes as it is
    // given, so any other count is treated as a failure.
    for (std::size_t done = 0; done < plaintext.size();) {
        int piece = static_cast<int>(std::min(plaintext.size() - done, max_update_bytes));
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), body + done, &written, in + done, piece) != 1 || written != piece)
            return failure(CryptoError::EncryptionFailed);
        done += static_cast<std::size_t>(piece);
    }
    int final_bytes = 0;
    // Final has to run before the tag can be fetched. In GCM it writes no bytes; tag merely serves
    // as a valid output pointer.
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &final_bytes) != 1 || final_bytes != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), tag) != 1)
        return failure(CryptoError::EncryptionFailed);
    return base64_encode(sealed);
}

Result<SecretString> decrypt_with_key(std::string_view text, const VaultKey& key) {
    auto decoded = base64_decode(text);
    if (!decoded.ok()) return crypto_error(CryptoError::Base64Decode, decoded.error());
    std::vector<std::uint8_t>& sealed = decoded.value();
    // Keeps the unsigned subtraction below from wrapping. Exactly 28 bytes are accepted and stand
    // for an empty plaintext.
    if (sealed.size() < nonce_bytes + tag_bytes)
        return crypto_error(CryptoError::InvalidData, "Encrypted data too short");
    const std::size_t size = sealed.size() - nonce_bytes - tag_bytes;
    const std::uint8_t* nonce = sealed.data();
    const std::uint8_t* body = nonce + nonce_bytes;
    std::uint8_t* tag = sealed.data() + nonce_bytes + size;

    // Written before the tag is checked; on failure it is dropped, and so zeroed, unseen.
    SecretString plain(size);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1)
        return failure(CryptoError::DecryptionFailed);
    for (std::size_t done = 0; done < size;) {
        int piece = static_cast<int>(std::min(size - done, max_update_bytes));
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &written, body + done, piece) != 1 || written != piece)
            return failure(CryptoError::DecryptionFailed);
        done += static_cast<std::size_t>(piece);
    }
    int final_bytes = 0;
    // The expected tag must be set before Final, which does the comparison; its result decides
    // whether the plaintext may leave this function.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + size, &final_bytes) != 1 || final_bytes != 0)
        return failure(CryptoError::DecryptionFailed);

    // Runs only after the tag has matched, so this message means the right key and unaltered data,
    // but content that is not UTF-8.
    auto utf8 = check_utf8(plain.view());
    if (!utf8.ok()) return crypto_error(CryptoError::DecryptionFailed, fmt::format("Invalid UTF-8: {}", utf8.error()));
    return plain;
}

bool verify_key(std::string_view token, const VaultKey& key) {
    auto plain = decrypt_with_key(token, key);
    // Any decryption error counts as "no". The size test also keeps the comparison below from
    // reading past a shorter plaintext.
    if (!plain.ok() || plain->size() != VAULT_VERIFIER.size()) return false;
    return CRYPTO_memcmp(plain->c_str(), VAULT_VERIFIER.data(), VAULT_VERIFIER.size()) == 0;
}

}  // namespace tarnowick::crypto
