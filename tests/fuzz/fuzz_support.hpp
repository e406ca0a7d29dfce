#pragma once
// Helpers shared by the libFuzzer targets: a failed check that libFuzzer records as a crash,
// a seeded generator for split points and planted values, a UTF-8 check of our own (so a
// target never trusts the code it tests) and a CPU-time growth check.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnowick::fuzz {

// Aborts with the check that failed; libFuzzer saves the input as a crash.
[[noreturn]] inline void fail(const char* target, const char* what, const char* detail = "") {
    std::fprintf(stderr, "%s: invariant broken: %s%s%s\n", target, what, *detail ? ": " : "", detail);
    std::fflush(stderr);
    std::abort();
}

#define TARNOWICK_FUZZ_CHECK(target, cond, what) \
    do {                                         \
        if (!(cond)) ::tarnowick::fuzz::fail(target, what, #cond); \
    } while (0)

// splitmix64: reproducible from a seed taken out of the input.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for n > 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// FNV-1a: a value that changes with every byte of the input, so that text derived from it
// cannot also be written into the input by the fuzzer.
inline std::uint64_t hash_of(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Well-formed UTF-8 after the Unicode standard's table 3-7.
inline bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// Code points of well-formed UTF-8.
inline std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

inline std::string repeat_to(std::string_view unit, std::size_t at_least) {
    std::string out;
    out.reserve(at_least + unit.size());
    while (out.size() < at_least) out.append(unit);
    return out;
}

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double cpu_seconds(F&& f) {
    const double start = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - start;
}

// The input's own pattern, repeated to a small text and to one 16 times its size, must not
// cost much more than 16 times as much: a quadratic path costs 256 times. The slack (4x on
// the ratio, plus a floor for timer and allocator noise) keeps a busy machine from failing
// a linear path; it is processor time of this thread, so other processes do not count.
// The check costs far more than one run, so it is made for one input in eight, chosen by
// the input's hash so that a saved input repeats its verdict, and on at most small_bytes of
// the input: a long input repeated 16 times cost the tokenizer most of a second of processor
// time under the sanitizers, for no better verdict.
template <typename F>
void check_growth(const char* target, std::string_view unit, F&& run, std::size_t small_bytes = 2048) {
    if (unit.empty() || hash_of(unit) % 8 != 0) return;
    unit = unit.substr(0, small_bytes);
    constexpr std::size_t factor = 16;
    constexpr double slack = 4.0;
    constexpr double floor_seconds = 0.05;
    const std::string small = repeat_to(unit, small_bytes);
    std::string large;
    large.reserve(small.size() * factor);
    for (std::size_t i = 0; i < factor; ++i) large.append(small);
    // The least of a few runs each: a single millisecond-long run is at the mercy of page
    // faults and a preempted timer slice, which made a linear path look superlinear.
    const auto least_of = [&](const std::string& text, int runs) {
        double best = cpu_seconds([&] { run(std::string_view(text)); });
        for (int i = 1; i < runs; ++i) best = std::min(best, cpu_seconds([&] { run(std::string_view(text)); }));
        return best;
    };
    const double t_small = least_of(small, 5);
    const double t_large = least_of(large, 2);
    if (t_large > slack * factor * t_small + floor_seconds) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "%zu bytes took %.3f s, %zu bytes %.3f s", small.size(), t_small,
                      large.size(), t_large);
        fail(target, "time grows faster than the input", detail);
    }
}

}  // namespace tarnowick::fuzz
