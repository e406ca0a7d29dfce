#pragma once
// The vault's key derivations and its one stored form of encrypted text. Every function
// is pure apart from the random source, takes no lock, touches no file and may run on any
// thread. No asio here, so tests and fuzz targets link these alone; the asynchronous
// derivations are in crypto.hpp.

#include "crypto/secret.hpp"
#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::crypto {

// The known plaintext of the vault's verification token and of the export file's canary.
// Fixed for good: files written under one value cannot be read under another.
inline constexpr std::string_view VAULT_VERIFIER = "TARNOWICK_VAULT_VERIFIER_OK!";
static_assert(VAULT_VERIFIER.size() == 28);

// Hashed after the legacy key to form the token of kdf_version 1 vaults. Fixed for good.
inline constexpr std::string_view LEGACY_VERIFIER_LABEL = "TARNOWICK_LEGACY_VERIFIER_LABEL!";
static_assert(LEGACY_VERIFIER_LABEL.size() == 32);

// Size of the vault's own salts.
inline constexpr std::size_t salt_bytes = 32;

// The failures of the cipher functions; crypto_error gives each its text.
enum class CryptoError { EncryptionFailed, DecryptionFailed, Base64Decode, InvalidData };
Error crypto_error(CryptoError kind, std::string_view detail);

// Argon2id v0x13, 64 MiB, 3 passes, 1 lane, 32-byte output. Takes a noticeable fraction
// of a second: call it from the blocking pool (derive_key_async), never from a worker.
// Fails with "Argon2 hash failed: <reason>" for input Argon2 rejects (a salt under 8 bytes).
Result<VaultKey> derive_key_from_password(std::string_view password, std::span<const std::uint8_t> salt);

// The key of kdf_version 1 vaults: SHA-256(salt ‖ password ‖ salt).
VaultKey derive_key_legacy(std::string_view password, std::span<const std::uint8_t> salt);

// The token of kdf_version 1 vaults: base64 of SHA-256(legacy key ‖ LEGACY_VERIFIER_LABEL).
std::string legacy_token(const VaultKey& legacy_key);
// Whether token is legacy_token(legacy_key); compared in constant time.
bool verify_legacy_token(std::string_view token, const VaultKey& legacy_key);

// AES-256-GCM with a fresh random 12-byte nonce and no associated data; the result is the
// padded base64 of nonce ‖ ciphertext ‖ tag. Fails with "Encryption failed: ...".
Result<std::string> encrypt_with_key(std::string_view plaintext, const VaultKey& key);

// Reverses encrypt_with_key. Fails with "Base64 decode error: ...", "Invalid data:
// Encrypted data too short", "Decryption failed: ..." for a wrong key or altered data,
// or "Decryption failed: Invalid UTF-8: ..." when the plaintext is not UTF-8.
Result<SecretString> decrypt_with_key(std::string_view text, const VaultKey& key);

// True exactly when token decrypts under key to VAULT_VERIFIER. Never fails.
bool verify_key(std::string_view token, const VaultKey& key);

// Bytes from the operating system's random source (through OpenSSL's DRBG).
// Fails with "Random number generation failed".
Result<void> random_bytes(std::span<std::uint8_t> out);
// salt_bytes random bytes for a new vault salt.
Result<std::vector<std::uint8_t>> generate_salt();

// A random (version 4) UUID in lower-case 8-4-4-4-12 form. The random source failing is
// not expected of a running system; the process stops with a message if it does.
std::string uuid_v4();

}  // namespace tarnowick::crypto
