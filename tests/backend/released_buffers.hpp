#pragma once
// Argument texts handed to the bridge the way the shell hands over a script message: a
// buffer of C code's, header included. Each buffer records, when it is released, whether
// all its bytes had been zeroed.

#include "bridge/bridge.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnowick::test {

class ReleasedBuffers {
public:
    // header + args in one buffer, the header already read.
    static bridge::ArgsText message(std::string_view header, std::string_view args) {
        std::string whole = std::string(header) + std::string(args);
        char* data = static_cast<char*>(std::malloc(whole.size()));
        std::memcpy(data, whole.data(), whole.size());
        {
            std::lock_guard lock(mutex_);
            sizes_[data] = whole.size();
        }
        auto text = bridge::ArgsText::adopt(data, whole.size(), &release);
        text.drop_prefix(header.size());
        return text;
    }
    static bool any_held() {
        std::lock_guard lock(mutex_);
        return !sizes_.empty();
    }
    // For each buffer released since the last call: whether it was all zeros.
    static std::vector<bool> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(zeroed_, {});
    }

private:
    static void release(void* p) {
        auto* data = static_cast<char*>(p);
        std::lock_guard lock(mutex_);
        std::size_t size = sizes_.at(data);
        sizes_.erase(data);
        zeroed_.push_back(std::all_of(data, data + size, [](char c) { return c == 0; }));
        std::free(data);
    }

    static inline std::mutex mutex_;
    static inline std::map<char*, std::size_t> sizes_;
    static inline std::vector<bool> zeroed_;
};

}  // namespace tarnowick::test
