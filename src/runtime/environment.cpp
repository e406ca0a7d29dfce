/*
 * Remembers which variables it added to the process environment, and leaves those out of the list
 * it builds for programs started for the user.
 */
#include "runtime/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace tarnowick::runtime {

namespace {

std::vector<std::string>& added() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_for_engine(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    if (::setenv(name, value, 0) == 0) added().emplace_back(name);
}

const std::vector<std::string>& engine_variables() { return added(); }

std::vector<char*> user_program_environment() {
    std::vector<char*> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool ours = std::any_of(added().begin(), added().end(), [&](const std::string& name) {
            // The '=' test compares whole names: with FOO added, "FOO=1" is dropped but "FOOBAR=1"
            // stays.
            return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
        });
        if (!ours) out.push_back(*entry);
    }
    // The exec functions find the end of an environment array by its null pointer.
    out.push_back(nullptr);
    return out;
}

}  // namespace tarnowick::runtime
