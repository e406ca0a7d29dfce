/*
 * Derives vault keys from a password and salt, by Argon2id for current vaults and by a single
 * SHA-256 for legacy ones. The legacy side also makes and checks its verification token, with the
 * same sha256 helper underneath. Stack buffers that held key bytes are wiped with OPENSSL_cleanse,
 * since a compiler may drop a plain memset on a local about to vanish.
 */
#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace tarnowick::crypto {

namespace {

// Vault parameters; changing any of them makes every existing vault unreadable.
constexpr std::uint32_t argon2_t_cost = 3;
constexpr std::uint32_t argon2_m_cost_kib = 65536;
constexpr std::uint32_t argon2_lanes = 1;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 over the parts in order. OpenSSL's SHA-256 fails only when the library itself
// is broken (no memory for a context); carrying on without the digest is not an option.
VaultKey sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // ok is tested first, so after a failure, a null context included, no further OpenSSL call is
    // made.
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    std::array<std::uint8_t, VaultKey::size> digest{};
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
    if (!ok) {
        std::fputs("tarnowick: SHA-256 is unavailable\n", stderr);
        std::abort();
    }
    VaultKey key(digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<VaultKey> derive_key_from_password(std::string_view password, std::span<const std::uint8_t> salt) {
    std::array<std::uint8_t, VaultKey::size> out{};
    int rc = argon2id_hash_raw(argon2_t_cost, argon2_m_cost_kib, argon2_lanes, password.data(),
                               password.size(), salt.data(), salt.size(), out.data(), out.size());
    // The buffer is wiped on this path too, whatever Argon2 left in it.
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(out.data(), out.size());
        return errf("Argon2 hash failed: {}", argon2_error_message(rc));
    }
    VaultKey key(out);
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

VaultKey derive_key_legacy(std::string_view password, std::span<const std::uint8_t> salt) {
    // The order of the parts, with the salt on both sides, determines the key; altering it would
    // lock out legacy vaults.
    return sha256({salt, bytes_of(password), salt});
}

std::string legacy_token(const VaultKey& legacy_key) {
    // The digest sits in a VaultKey only because sha256 returns one. Its 32 bytes become a token
    // of 44 characters.
    VaultKey digest = sha256({legacy_key.bytes(), bytes_of(LEGACY_VERIFIER_LABEL)});
    return base64_encode(digest.bytes());
}

bool verify_legacy_token(std::string_view token, const VaultKey& legacy_key) {
    std::string expected = legacy_token(legacy_key);
    // CRYPTO_memcmp needs equal lengths. Returning early reveals only the length, which is the
    // same for every legacy token.
    if (expected.size() != token.size()) return false;
    return CRYPTO_memcmp(expected.data(), token.data(), token.size()) == 0;
}

}  // namespace tarnowick::crypto
