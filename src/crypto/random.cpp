/*
 * Fills buffers from OpenSSL's random generator and builds salts and UUID strings on that one
 * routine; a failed draw becomes an error result for the first two, while the UUID function, whose
 * plain string has no room for an error, ends the process.
 */
#include "crypto/cipher.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tarnowick::crypto {

Result<void> random_bytes(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
        // RAND_bytes takes its length as an int, so a longer span is filled in pieces of at most
        // INT_MAX bytes. An empty span succeeds without a call.
        int piece = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
        if (RAND_bytes(out.data() + done, piece) != 1) return err("Random number generation failed");
        done += static_cast<std::size_t>(piece);
    }
    return {};
}

Result<std::vector<std::uint8_t>> generate_salt() {
    std::vector<std::uint8_t> salt(salt_bytes);
    TARNOWICK_CHECK(random_bytes(salt));
    return salt;
}

std::string uuid_v4() {
    std::uint8_t b[16];
    if (!random_bytes(b).ok()) {
        // Ids that may collide would corrupt the store; stop rather than make one.
        std::fputs("tarnowick: the random source failed\n", stderr);
        std::abort();
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters with the 32
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace tarnowick::crypto
