#include "ai/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <queue>

// The vocabulary table, generated from npm tiktoken by src/ai/gen/cl100k_blob.mjs.
extern "C" const unsigned char tarnowick_cl100k_table[];
extern "C" const unsigned char tarnowick_cl100k_table_end[];

namespace tarnowick::ai {
namespace {

constexpr std::uint32_t no_rank = std::numeric_limits<std::uint32_t>::max();

// PCRE2's \s under UCP also matches U+180E, which tiktoken's \s (Unicode
// White_Space) does not, so white space is spelled out instead.
#define TARNOWICK_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
constexpr const char* pre_tokenizer_pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
    "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
    "|\\p{N}{1,3}"
    "| ?[^" TARNOWICK_WS "\\p{L}\\p{N}]+[\\r\\n]*"
    "|[" TARNOWICK_WS "]*[\\r\\n]+"
    "|[" TARNOWICK_WS "]+(?![^" TARNOWICK_WS "])"
    "|[" TARNOWICK_WS "]+";
#undef TARNOWICK_WS

// Pieces up to this many bytes merge by rescanning (fastest for the short pieces of ordinary
// text); longer ones, such as a row of "=" or a paragraph of CJK, use a heap so a run of n
// bytes costs O(n log n) instead of O(n^2).
constexpr std::size_t heap_merge_min_bytes = 128;

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "tarnowick: tokenizer: %s\n", what);
    std::abort();
}

std::uint32_t read_u32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 29;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 32;
    return h;
}

// Most lookups are of pairs a few bytes long, so those take one load and one multiply.
inline std::uint64_t hash_bytes(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    while (n > 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix((h ^ w) * 0xbf58476d1ce4e5b9ull);
}

// Match scratch of one thread; PCRE2 match data and JIT stacks must not be shared.
struct MatchScratch {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    MatchScratch() {
        data = pcre2_match_data_create(1, nullptr);
        context = pcre2_match_context_create(nullptr);
        // The default 32 KiB JIT stack is enough for this pattern; a larger one keeps a
        // pathological run from falling back to the interpreter.
        jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (data == nullptr || context == nullptr) fatal("out of memory");
        if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~MatchScratch() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    MatchScratch(const MatchScratch&) = delete;
    MatchScratch& operator=(const MatchScratch&) = delete;
};

MatchScratch& match_scratch() {
    thread_local MatchScratch scratch;
    return scratch;
}

// Length of the next UTF-8 sequence at `s[i]` when it is well formed, else 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t left = s.size() - i;
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

struct Tokenizer::Impl {
    struct Special {
        std::string_view text;
        std::uint32_t id;
    };

    std::vector<std::string_view> tokens;  // by rank, pointing into the embedded table
    // Open addressing: the high half holds the key's upper hash bits so that most probes are
    // settled without touching the token bytes; the low half is rank + 1, 0 when empty.
    std::vector<std::uint64_t> slots;
    std::uint64_t slot_mask = 0;
    std::uint32_t byte_rank[256] = {};
    std::size_t max_token_bytes = 0;
    std::vector<Special> specials;
    struct CodeFree {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    std::unique_ptr<pcre2_code, CodeFree> pattern;

    Impl() {
        load_table();
        compile_pattern();
    }

    void load_table() {
        const unsigned char* p = tarnowick_cl100k_table;
        const unsigned char* end = tarnowick_cl100k_table_end;
        const auto need = [&](std::size_t n) {
            if (static_cast<std::size_t>(end - p) < n) fatal("embedded vocabulary is truncated");
        };
        need(16);
        if (read_u32(p) != 0x314b4c43) fatal("embedded vocabulary has a wrong header");
        const std::uint32_t rank_count = read_u32(p + 4);
        const std::uint32_t special_count = read_u32(p + 8);
        max_token_bytes = read_u32(p + 12);
        p += 16;

        need(std::size_t{special_count} * 8);
        const unsigned char* special_head = p;
        p += std::size_t{special_count} * 8;
        for (std::uint32_t i = 0; i < special_count; ++i) {
            const std::uint32_t id = read_u32(special_head + 8 * i);
            const std::uint32_t len = read_u32(special_head + 8 * i + 4);
            need(len);
            specials.push_back({std::string_view(reinterpret_cast<const char*>(p), len), id});
            p += len;
        }

        need(rank_count);
        const unsigned char* lengths = p;
        p += rank_count;
        tokens.reserve(rank_count);
        for (std::uint32_t r = 0; r < rank_count; ++r) {
            need(lengths[r]);
            tokens.emplace_back(reinterpret_cast<const char*>(p), lengths[r]);
            p += lengths[r];
        }

        std::size_t capacity = 1;
        while (capacity < std::size_t{rank_count} * 2 + 2) capacity <<= 1;
        slots.assign(capacity, 0);
        slot_mask = capacity - 1;
        std::fill(std::begin(byte_rank), std::end(byte_rank), no_rank);
        for (std::uint32_t r = 0; r < rank_count; ++r) {
            const std::uint64_t h = hash_bytes(tokens[r]);
            std::uint64_t i = h & slot_mask;
            while (slots[i] != 0) i = (i + 1) & slot_mask;
            slots[i] = (h & 0xFFFFFFFF00000000ull) | (r + 1);
            if (tokens[r].size() == 1) byte_rank[static_cast<unsigned char>(tokens[r][0])] = r;
        }
        for (std::uint32_t b : byte_rank) {
            if (b == no_rank) fatal("embedded vocabulary lacks a byte token");
        }
    }

    void compile_pattern() {
        int code = 0;
        PCRE2_SIZE offset = 0;
        pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pre_tokenizer_pattern), PCRE2_ZERO_TERMINATED,
                                    PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr));
        if (!pattern) fatal("pre-tokenizer pattern does not compile");
        // Without JIT (e.g. no executable memory) the interpreter gives the same matches.
        pcre2_jit_compile(pattern.get(), PCRE2_JIT_COMPLETE);
    }

    std::uint32_t rank_of(std::string_view bytes) const {
        if (bytes.size() > max_token_bytes) return no_rank;
        if (bytes.size() == 1) return byte_rank[static_cast<unsigned char>(bytes[0])];
        const std::uint64_t h = hash_bytes(bytes);
        const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
        std::uint64_t i = h & slot_mask;
        while (const std::uint64_t slot = slots[i]) {
            if ((slot & 0xFFFFFFFF00000000ull) == tag) {
                const auto rank = static_cast<std::uint32_t>(slot) - 1;
                if (tokens[rank] == bytes) return rank;
            }
            i = (i + 1) & slot_mask;
        }
        return no_rank;
    }

    void encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
        if (piece.empty()) return;
        if (const std::uint32_t whole = rank_of(piece); whole != no_rank) {
            out.push_back(whole);
            return;
        }
        if (piece.size() < heap_merge_min_bytes) {
            merge_by_rescan(piece, out);
        } else {
            merge_by_heap(piece, out);
        }
    }

    // Lowest rank first, the leftmost pair among equal ranks, as tiktoken merges.
    void merge_by_rescan(std::string_view piece, std::vector<std::uint32_t>& out) const {
        struct Part {
            std::size_t start;
            std::uint32_t rank;
        };
        std::vector<Part> parts;
        parts.reserve(piece.size() + 1);
        for (std::size_t i = 0; i + 1 < piece.size(); ++i) parts.push_back({i, rank_of(piece.substr(i, 2))});
        parts.push_back({piece.size() - 1, no_rank});
        parts.push_back({piece.size(), no_rank});

        const auto rank_after = [&](std::size_t i) {
            if (i + 3 >= parts.size()) return no_rank;
            return rank_of(piece.substr(parts[i].start, parts[i + 3].start - parts[i].start));
        };
        while (parts.size() > 1) {
            std::uint32_t best = no_rank;
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                if (parts[i].rank < best) {
                    best = parts[i].rank;
                    at = i;
                }
            }
            if (best == no_rank) break;
            parts[at].rank = rank_after(at);
            if (at > 0) parts[at - 1].rank = rank_after(at - 1);
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            out.push_back(rank_of(piece.substr(parts[i].start, parts[i + 1].start - parts[i].start)));
        }
    }

    // Same order as merge_by_rescan, kept in a min-heap over a linked list of parts. A heap
    // entry names its pair by the left part's start and the pair's end; it is stale once the
    // left part is gone or the part after it ends elsewhere.
    void merge_by_heap(std::string_view piece, std::vector<std::uint32_t>& out) const {
        const std::size_t n = piece.size();
        std::vector<std::size_t> next(n), prev(n);
        std::vector<char> alive(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = i + 1;
            prev[i] = i == 0 ? n : i - 1;
        }
        struct Entry {
            std::uint32_t rank;
            std::size_t start;
            std::size_t end;
            bool operator>(const Entry& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
        };
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
        const auto push_pair = [&](std::size_t start) {
            const std::size_t mid = next[start];
            if (mid >= n) return;
            const std::size_t end = next[mid] >= n ? n : next[mid];
            const std::uint32_t rank = rank_of(piece.substr(start, end - start));
            if (rank != no_rank) heap.push({rank, start, end});
        };
        for (std::size_t i = 0; i + 1 < n; ++i) push_pair(i);

        while (!heap.empty()) {
            const Entry e = heap.top();
            heap.pop();
            if (!alive[e.start]) continue;
            const std::size_t mid = next[e.start];
            if (mid >= n) continue;
            const std::size_t end = next[mid] >= n ? n : next[mid];
            if (end != e.end) continue;
            alive[mid] = 0;
            next[e.start] = end;
            if (end < n) prev[end] = e.start;
            push_pair(e.start);
            if (prev[e.start] < n) push_pair(prev[e.start]);
        }
        for (std::size_t s = 0; s < n; s = next[s]) out.push_back(rank_of(piece.substr(s, next[s] - s)));
    }

    void encode_valid_utf8(std::string_view text, std::vector<std::uint32_t>& out) const {
        MatchScratch& scratch = match_scratch();
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        std::size_t at = 0;
        while (at < text.size()) {
            const int rc = pcre2_match(pattern.get(), subject, text.size(), at, PCRE2_NO_UTF_CHECK, scratch.data,
                                       scratch.context);
            if (rc < 0) {
                if (rc == PCRE2_ERROR_NOMATCH) {
                    encode_piece(text.substr(at), out);
                    return;
                }
                // A resource limit: take one character as its own piece and go on.
                const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(text, at));
                encode_piece(text.substr(at, len), out);
                at += len;
                continue;
            }
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.data);
            std::size_t begin = ov[0], end = ov[1];
            if (begin > at) encode_piece(text.substr(at, begin - at), out);
            if (end <= begin) end = begin + std::max<std::size_t>(1, utf8_sequence_length(text, begin));
            encode_piece(text.substr(begin, end - begin), out);
            at = end;
        }
    }

    // Text without special tokens. Ill-formed UTF-8 cannot go through the pattern; each such
    // byte becomes its own byte token so that decoding still gives the input back.
    void encode_ordinary(std::string_view text, std::vector<std::uint32_t>& out) const {
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t valid_end = at;
            while (valid_end < text.size()) {
                const std::size_t n = utf8_sequence_length(text, valid_end);
                if (n == 0) break;
                valid_end += n;
            }
            if (valid_end > at) encode_valid_utf8(text.substr(at, valid_end - at), out);
            if (valid_end < text.size()) out.push_back(byte_rank[static_cast<unsigned char>(text[valid_end])]);
            at = valid_end + 1;
        }
    }

    void encode(std::string_view text, std::vector<std::uint32_t>& out) const {
        // Where each special token next occurs, found again only once passed, so text full of
        // special tokens stays linear.
        std::vector<std::size_t> next(specials.size(), 0);
        for (std::size_t k = 0; k < specials.size(); ++k) next[k] = text.find(specials[k].text);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t found = std::string_view::npos, which = 0;
            for (std::size_t k = 0; k < specials.size(); ++k) {
                if (next[k] < at) next[k] = text.find(specials[k].text, at);
                if (next[k] < found) {
                    found = next[k];
                    which = k;
                }
            }
            if (found == std::string_view::npos) {
                encode_ordinary(text.substr(at), out);
                return;
            }
            encode_ordinary(text.substr(at, found - at), out);
            out.push_back(specials[which].id);
            at = found + specials[which].text.size();
        }
    }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
    std::vector<std::uint32_t> out;
    out.reserve(text.size() / 3 + 1);
    impl_->encode(text, out);
    return out;
}

std::size_t Tokenizer::count(std::string_view text) const { return encode(text).size(); }

std::string Tokenizer::decode_bytes(std::span<const std::uint32_t> ids) const {
    std::string out;
    for (const std::uint32_t id : ids) {
        if (id < impl_->tokens.size()) {
            out.append(impl_->tokens[id]);
            continue;
        }
        for (const auto& special : impl_->specials) {
            if (special.id == id) {
                out.append(special.text);
                break;
            }
        }
    }
    return out;
}

std::optional<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
    std::string bytes = decode_bytes(ids);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

const Tokenizer& get_tokenizer() {
    static const Tokenizer tokenizer;
    return tokenizer;
}

std::size_t count_tokens(std::string_view text) { return get_tokenizer().count(text); }

}  // namespace tarnowick::ai
