#include "ssh/connection.hpp"
#include "ssh/libssh_util.hpp"

namespace tarnowick::ssh {

PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key) {}

void PrivateKey::Free::operator()(ssh_key_struct* key) const {
    if (key != nullptr) ssh_key_free(key);
}

runtime::Task<Result<PrivateKey>> load_private_key(std::string path) {
    auto job = runtime::spawn_blocking("Key load", [path = std::move(path)]() -> Result<PrivateKey> {
        detail::init_libssh();
        // Never a NULL callback: for PEM keys libssh then lets OpenSSL prompt on the
        // controlling terminal, which would block a pool thread.
        auto refuse = [](const char*, char*, std::size_t, int, int, void*) -> int { return -1; };
        ssh_key key = nullptr;
        if (path.empty() || ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse, nullptr, &key) != SSH_OK ||
            key == nullptr) {
            if (key != nullptr) ssh_key_free(key);
            return err("Failed to load private key. Check the file exists and is readable.");
        }
        return PrivateKey(key);
    });
    co_return co_await std::move(job);
}

}  // namespace tarnowick::ssh
