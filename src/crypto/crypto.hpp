#pragma once
// Vault cryptography: key derivation, the stored encrypted form, secret containers,
// base64, UTF-8 checking, random salts and ids. The pure parts live in their own headers
// (cipher.hpp, base64.hpp, utf8.hpp, secret.hpp) for callers that must stay free of asio.

#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"
#include "crypto/secret.hpp"
#include "crypto/utf8.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <vector>

namespace tarnowick::crypto {

// derive_key_from_password as one job on the blocking pool; resumes on the caller's
// executor. Every failure, Argon2's refusal of a salt under 8 bytes included, reads
// "KDF task failed: {}".
runtime::Task<Result<VaultKey>> derive_key_async(SecretString password, std::vector<std::uint8_t> salt);

// derive_key_legacy on the blocking pool; a failed job reads "Legacy KDF task failed: {}".
runtime::Task<Result<VaultKey>> derive_key_legacy_async(SecretString password, std::vector<std::uint8_t> salt);

}  // namespace tarnowick::crypto
