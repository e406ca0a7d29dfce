#include "crypto/crypto.hpp"

namespace tarnowick::crypto {

// g++ 12 frees the captures twice when a capturing lambda is built inside the co_await
// expression itself; the jobs are therefore named locals moved into spawn_blocking.

runtime::Task<Result<VaultKey>> derive_key_async(SecretString password, std::vector<std::uint8_t> salt) {
    auto job = [password = std::move(password), salt = std::move(salt)]() -> Result<VaultKey> {
        auto key = derive_key_from_password(password.view(), salt);
        // A refused input ends the job like a failed one, under the same prefix.
        if (!key.ok()) return errf("KDF task failed: {}", key.error());
        return key;
    };
    co_return co_await runtime::spawn_blocking("KDF", std::move(job));
}

runtime::Task<Result<VaultKey>> derive_key_legacy_async(SecretString password, std::vector<std::uint8_t> salt) {
    auto job = [password = std::move(password), salt = std::move(salt)]() -> VaultKey {
        return derive_key_legacy(password.view(), salt);
    };
    co_return co_await runtime::spawn_blocking("Legacy KDF", std::move(job));
}

}  // namespace tarnowick::crypto
