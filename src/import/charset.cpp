/*
 * Turns bytes in UTF-8, UTF-16 or Windows-1252 into valid UTF-8, putting U+FFFD where the input
 * can't be decoded. UTF-8 input is checked in place by sequence_at and copied in stretches; the
 * other encodings go through convert, which opens its own iconv descriptor on each call, so calls
 * share no state. decode_mobaxterm chooses between the two by the leading mark and cuts the mark
 * off first, since decode_utf8 would keep it as a character.
 */
#include "import/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnowick::import {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0 with
// bad set to the length of the maximal ill-formed subpart there.
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
    const unsigned char lead = s[i];
    std::size_t width;
    // These bounds hold for the second byte alone; the loop widens them again after it. The lead
    // bytes below narrow them where the full range would admit ill-formed sequences.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead == 0xE0) {
        // A second byte under 0xA0 would be an overlong form of a code point below U+0800.
        width = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        width = 3;
    } else if (lead == 0xED) {
        // 0xED followed by 0xA0 or more would encode a surrogate, U+D800 to U+DFFF.
        width = 3, high = 0x9F;
    } else if (lead == 0xF0) {
        width = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        width = 4;
    } else if (lead == 0xF4) {
        // Anything above 0xF4 0x8F lies past U+10FFFF, the last code point.
        width = 4, high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= n || s[i + k] < low || s[i + k] > high) {
            // The k bytes before the failing one form the bad part, and the failing byte is
            // examined again as a possible start. For E2 82 41, k is 2, so one U+FFFD is written
            // and the "A" survives. bad is at least 1, which keeps decode_utf8 moving.
            bad = k;
            return 0;
        }
        low = 0x80, high = 0xBF;
    }
    return width;
}

// Owns one conversion descriptor. Copying is deleted because two owners would close it twice.
struct IconvHandle {
    explicit IconvHandle(const char* from) : cd(::iconv_open("UTF-8", from)) {}
    ~IconvHandle() {
        if (ok()) ::iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t cd;
};

// Converts bytes with iconv, putting U+FFFD for each unit it refuses (unit_bytes long)
// and for an incomplete unit at the end. Without a converter (glibc's gconv modules
// missing) every non-ASCII unit counts as refused, so the result is still UTF-8.
std::string convert(const char* from, std::string_view bytes, std::size_t unit_bytes) {
    std::string out;
    IconvHandle handle(from);
    if (!handle.ok()) {
        for (std::size_t i = 0; i < bytes.size(); i += unit_bytes) {
            if (unit_bytes == 1 && static_cast<unsigned char>(bytes[i]) < 0x80)
                out.push_back(bytes[i]);
            else
                out += replacement;
        }
        return out;
    }
    // Windows-1252 grows at most 3x and UTF-16 at most 1.5x; the loop copes with less.
    out.resize(bytes.size() * 3 / unit_bytes + 16);
    char* in = const_cast<char*>(bytes.data());  // iconv's prototype; it never writes there
    std::size_t in_left = bytes.size();
    std::size_t used = 0;
    while (in_left > 0) {
        // Recomputed on every pass, because a resize may have moved the buffer.
        char* dst = out.data() + used;
        std::size_t dst_left = out.size() - used;
        const std::size_t rc = ::iconv(handle.cd, &in, &in_left, &dst, &dst_left);
        used = out.size() - dst_left;
        if (rc != static_cast<std::size_t>(-1)) break;
        // iconv has already advanced in and in_left past what it converted, so the next pass
        // resumes there with more room.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // The buffer never has fewer than 16 bytes, so doubling it once makes room for the three
        // bytes.
        if (out.size() - used < replacement.size()) out.resize(out.size() * 2);
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
        // Skips a single unit, so what follows a lone surrogate is still decoded: 3D D8 41 00 as
        // UTF-16LE gives U+FFFD and then "A".
        if (errno == EILSEQ && in_left >= unit_bytes) {
            in += unit_bytes;
            in_left -= unit_bytes;
        } else {
            break;  // EINVAL: an incomplete unit ends the input
        }
    }
    out.resize(used);
    return out;
}

}  // namespace

// Does no range check: a surrogate passed in would come out as three bytes that sequence_at
// refuses. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    std::size_t run = 0;  // start of the valid stretch not yet copied
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_at(s, n, i, bad);
        if (len > 0) {
            i += len;
            continue;
        }
        // For 61 E2 82 62 the stretch "a" is copied here, then the mark, and run moves to 3 so
        // that the last append adds "b".
        out.append(bytes.substr(run, i - run));
        out += replacement;
        i += bad;
        run = i;
    }
    out.append(bytes.substr(run));
    return out;
}

std::string decode_utf16le(std::string_view bytes) { return convert("UTF-16LE", bytes, 2); }
std::string decode_utf16be(std::string_view bytes) { return convert("UTF-16BE", bytes, 2); }
std::string decode_windows_1252(std::string_view bytes) { return convert("WINDOWS-1252", bytes, 1); }

std::string decode_mobaxterm(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == utf8_bom) return decode_utf8(bytes.substr(3));
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16le(bytes.substr(2));
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16be(bytes.substr(2));
    // UTF-8 without a mark is read byte by byte here, so C3 A9 becomes two characters, not one.
    return decode_windows_1252(bytes);
}

std::string decode_utf8_without_bom(std::string_view bytes) {
    if (bytes.substr(0, 3) == utf8_bom) bytes.remove_prefix(3);
    return decode_utf8(bytes);
}

}  // namespace tarnowick::import
