/*
 * Checks in one forward pass that text is well-formed UTF-8 and stops at the first bad or cut-off
 * sequence with an error that names its byte index. Runs of ASCII are skipped in blocks; for other
 * bytes the lead byte fixes the width and the range of the second byte.
 */
#include "crypto/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarnowick::crypto {

Result<void> check_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // ASCII bytes have a clear top bit, so one mask tests all eight, whatever the
            // machine's byte order.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Well-formed sequences (Unicode table 3-7): the width and the range allowed for
        // the second byte, which excludes overlongs, surrogates and values past U+10FFFF.
        std::size_t width;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead == 0xE0) {
            width = 3, low = 0xA0;
        } else if (lead >= 0xE1 && lead <= 0xEC) {
            width = 3;
        } else if (lead == 0xED) {
            width = 3, high = 0x9F;
        } else if (lead >= 0xEE && lead <= 0xEF) {
            width = 3;
        } else if (lead == 0xF0) {
            width = 4, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            width = 4;
        } else if (lead == 0xF4) {
            width = 4, high = 0x8F;
        } else {
            return errf("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            // A wrong byte is reported before a missing one: at the end of the text E2 28 is
            // invalid with k = 1, while E2 82 is incomplete.
            if (i + k >= n) return errf("incomplete utf-8 byte sequence from index {}", i);
            unsigned char c = s[i + k];
            if (c < low || c > high) return errf("invalid utf-8 sequence of {} bytes from index {}", k, i);
            // The narrowed range applies to the second byte alone; later ones take any
            // continuation byte.
            low = 0x80, high = 0xBF;
        }
        i += width;
    }
    return {};
}

}  // namespace tarnowick::crypto
