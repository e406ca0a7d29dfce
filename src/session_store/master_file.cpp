/*
 * Converts the master password record to and from JSON text, and extracts the number from
 * pre-rekey backup names. Parsing stops at the first error, so callers get a complete record or
 * none. Writing uses only the newer token key, while reading accepts either spelling.
 */
#include "session_store/master_file.hpp"

#include "models/json_read.hpp"

#include <nlohmann/json.hpp>

namespace tarnowick::session_store {

namespace mj = models::json;

std::string to_pretty_json(const MasterFile& master) {
    nlohmann::ordered_json out;
    out["salt"] = master.salt;
    out["verification_token"] = master.verification_token;
    out["kdf_version"] = master.kdf_version;
    if (master.hint) out["hint"] = *master.hint;
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

Result<MasterFile> read_master(const mj::Json& value) {
    if (!value.is_object()) return mj::invalid_type(value, "struct MasterFile");
    MasterFile master;
    TARNOWICK_TRY(master.salt, mj::field<std::string>(value, "salt"));
    auto token = value.find("verification_token");
    auto alias = value.find("verification_hash");
    if (token != value.end() && alias != value.end()) {
        // Whichever spelling came second is the repeat.
        return mj::duplicate_field(*alias, "verification_token");
    }
    // If the alias is absent too, token is still end() and the next check reports the field
    // missing.
    if (token == value.end()) token = alias;
    if (token == value.end()) return mj::missing_field(value, "verification_token");
    TARNOWICK_TRY(master.verification_token, mj::Reader<std::string>::read(*token));
    if (auto it = value.find("kdf_version"); it != value.end()) {
        TARNOWICK_TRY(master.kdf_version, mj::Reader<std::uint32_t>::read(*it));
    } else {
        // Must be set explicitly: the struct's default of 2 would make a legacy file look current.
        master.kdf_version = 1;
    }
    if (auto it = value.find("hint"); it != value.end()) {
        TARNOWICK_TRY(master.hint, mj::Reader<std::optional<std::string>>::read(*it));
    }
    return master;
}

}  // namespace

Result<MasterFile> parse_master_file(std::string_view text) {
    TARNOWICK_TRY(mj::Document doc, mj::parse_document(text));
    mj::detail::PositionScope scope(doc);
    return read_master(doc.root());
}

std::optional<std::uint64_t> pre_rekey_seconds(std::string_view name) {
    constexpr std::string_view prefix = "credentials.json.pre-rekey-";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    // Only one sign is dropped, so "+7" gives 7, while "++7" fails in the loop.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow wraps silently. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes; digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tarnowick::session_store
