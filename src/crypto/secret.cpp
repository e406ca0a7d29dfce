#include "crypto/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace tarnowick::crypto {

namespace detail {

void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace detail

void wipe(std::string& text) noexcept {
    // Growing to the capacity neither reallocates nor throws, and makes every byte of the
    // buffer, the inline one of a short string included, part of the cleansed range.
    text.resize(text.capacity());
    detail::secure_zero(text.data(), text.size());
    text.clear();
}

VaultKey::VaultKey(std::span<const std::uint8_t, size> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::optional<VaultKey> VaultKey::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() != size) return std::nullopt;
    return VaultKey(bytes.first<size>());
}

VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) {
    detail::secure_zero(other.bytes_.data(), other.bytes_.size());
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        detail::secure_zero(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

VaultKey::~VaultKey() { detail::secure_zero(bytes_.data(), bytes_.size()); }

bool operator==(const VaultKey& a, const VaultKey& b) noexcept {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), VaultKey::size) == 0;
}

}  // namespace tarnowick::crypto
