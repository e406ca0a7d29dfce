#pragma once
// Checks shared by the import fuzz targets: every text a reader hands on must be valid
// UTF-8 (by fuzz_support's own check) and must serialise as strict JSON, which throws on
// invalid UTF-8.

#include "fuzz_support.hpp"
#include "import/candidate.hpp"

namespace tarnowick::fuzz {

// hosts_required: every reader but the OpenSSH one (an empty Host argument is an empty
// alias there) skips a session without a host.
inline void check_reader_result(const char* target, const import::ReaderResult& result, bool hosts_required = true) {
    for (const auto& w : result.warnings) TARNOWICK_FUZZ_CHECK(target, is_utf8(w), "warning is UTF-8");
    import::OutJson out = import::OutJson::array();
    for (const auto& c : result.candidates) {
        TARNOWICK_FUZZ_CHECK(target, c.temp_id.empty() && !c.is_duplicate && c.selected, "fresh candidate flags");
        TARNOWICK_FUZZ_CHECK(target, c.auth_type == "key" || c.auth_type == "password", "auth_type");
        TARNOWICK_FUZZ_CHECK(target, !hosts_required || !c.host.empty(), "candidate has a host");
        out.push_back(import::OutJson(c));
    }
    try {
        (void)out.dump();  // strict: throws on any invalid UTF-8
    } catch (...) {
        fail(target, "candidates serialise as JSON");
    }
}

}  // namespace tarnowick::fuzz
