#pragma once
// Containers for key material and other secrets. Their heap memory is overwritten with
// zeros before it is freed, including the old buffer when a container grows. Moving hands
// the buffer over, so a moved-from container holds no copy. Copies are explicit (clone).
// Pure: no OpenSSL or asio in this header.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnowick::crypto {

namespace detail {

// Overwrites the bytes with zeros by writes the optimiser may not remove.
void secure_zero(void* data, std::size_t size) noexcept;

template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace detail

// Bytes that must not outlive their use (decoded keys, salts of a key file).
class SecretBytes {
public:
    SecretBytes() = default;
    // size zero bytes.
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes clone() const { return SecretBytes(span()); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // Zeroes the contents and empties the container.
    void clear() {
        detail::secure_zero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    // Keeps the first bytes, adds zeros; a buffer left behind by growing is zeroed. Bytes
    // cut off stay in the buffer until it is freed, zeroed then.
    void resize(std::size_t size) { bytes_.resize(size); }

private:
    std::vector<std::uint8_t, detail::ZeroingAllocator<std::uint8_t>> bytes_;
};

// Text that must not outlive its use (passwords, decrypted credentials). Always followed
// by a NUL in memory, so c_str() can go to C APIs.
class SecretString {
public:
    SecretString() = default;
    // size NUL characters, to be filled through data().
    explicit SecretString(std::size_t size) : chars_(size + 1, '\0') {}
    explicit SecretString(std::string_view text) : chars_(text.size() + 1, '\0') {
        std::copy(text.begin(), text.end(), chars_.begin());
    }

    // The moved-from string is empty.
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    SecretString clone() const { return SecretString(view()); }

    std::string_view view() const { return {c_str(), size()}; }
    const char* c_str() const { return chars_.empty() ? "" : chars_.data(); }
    // Writable characters [0, size()).
    char* data() { return chars_.data(); }
    std::size_t size() const { return chars_.empty() ? 0 : chars_.size() - 1; }
    bool empty() const { return size() == 0; }

    friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

private:
    // Empty, or the characters followed by one NUL.
    std::vector<char, detail::ZeroingAllocator<char>> chars_;
};

// Zeroes a std::string's whole buffer (its inline storage too) and empties it. For
// secrets that arrive in ordinary strings, such as a parsed command argument.
void wipe(std::string& text) noexcept;

// The 32-byte AES-256 key of the vault. Zeroed when dropped and when moved from.
class VaultKey {
public:
    static constexpr std::size_t size = 32;

    explicit VaultKey(std::span<const std::uint8_t, size> bytes) noexcept;
    // nullopt unless exactly 32 bytes are given.
    static std::optional<VaultKey> from_bytes(std::span<const std::uint8_t> bytes) noexcept;

    VaultKey(VaultKey&& other) noexcept;
    VaultKey& operator=(VaultKey&& other) noexcept;
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;
    ~VaultKey();

    VaultKey clone() const noexcept { return VaultKey(bytes()); }
    std::span<const std::uint8_t, size> bytes() const noexcept { return bytes_; }

    // Compares in constant time.
    friend bool operator==(const VaultKey& a, const VaultKey& b) noexcept;

private:
    std::array<std::uint8_t, size> bytes_{};
};

}  // namespace tarnowick::crypto
