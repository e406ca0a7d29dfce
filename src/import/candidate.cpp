/*
 * Holds what the import readers share: the table of format names and labels, the key by which
 * duplicates are found, and the conversion of a candidate to and from JSON. Candidates are written
 * as objects but read from either an object or an array. Both forms go through one list of field
 * steps, with a small getter type deciding whether a value is found by key or by position.
 */
#include "import/candidate.hpp"

#include "import/text.hpp"

#include <fmt/core.h>

#include <array>

namespace tarnowick::import {

namespace {

struct FormatInfo {
    ImportFormat format;
    std::string_view name;
    std::string_view label;
};

// The rows must stay in the order of ImportFormat, because info() uses the enum value as the index
// without a range check: MobaXterm is 0 and CSV is 3. A new format needs its row at the matching
// place.
constexpr std::array<FormatInfo, 4> formats{{
    {ImportFormat::MobaXterm, "MobaXterm", "MobaXterm sessions"},
    {ImportFormat::SecureCRT, "SecureCRT", "SecureCRT XML export"},
    {ImportFormat::SshConfig, "SshConfig", "ssh config"},
    {ImportFormat::CSV, "CSV", "Tarnowick CSV (with its header row)"},
}};

const FormatInfo& info(ImportFormat format) { return formats[static_cast<std::size_t>(format)]; }

}  // namespace

std::string_view format_name(ImportFormat format) { return info(format).name; }
std::string_view format_label(ImportFormat format) { return info(format).label; }

// Apart from letter case the match is exact, so an id with a stray space is unknown. The ssh
// config format alone has several spellings.
std::optional<ImportFormat> format_from_id(std::string_view id) {
    const std::string lower = ascii_lower(id);
    if (lower == "mobaxterm") return ImportFormat::MobaXterm;
    if (lower == "securecrt") return ImportFormat::SecureCRT;
    if (lower == "sshconfig" || lower == "ssh-config" || lower == "ssh_config") return ImportFormat::SshConfig;
    if (lower == "csv") return ImportFormat::CSV;
    return std::nullopt;
}

// Host "Box", port 22 and user "ann" give "3:box:22:ann". The user name keeps its case, so "Ann"
// is a different session.
std::string duplicate_key(std::string_view host, std::uint16_t port, std::string_view username) {
    // The host's length goes first, so no host (a NUL inside included) can run into the
    // port and user name.
    return fmt::format("{}:{}:{}:{}", host.size(), ascii_lower(host), port, username);
}

void to_json(OutJson& out, const ImportCandidate& value) {
    // Starting from a fresh object drops whatever out held. The ordered type then keeps the keys
    // in the order written, which is also the order of the array form.
    out = OutJson::object();
    out["temp_id"] = value.temp_id;
    out["name"] = value.name;
    out["host"] = value.host;
    out["port"] = value.port;
    out["username"] = value.username;
    out["auth_type"] = value.auth_type;
    out["key_path"] = value.key_path ? OutJson(*value.key_path) : OutJson(nullptr);
    out["folder_path"] = value.folder_path;
    out["source_format"] = value.source_format;
    out["is_duplicate"] = value.is_duplicate;
    out["selected"] = value.selected;
}

}  // namespace tarnowick::import

namespace tarnowick::models::json {

namespace {

// Must match the number of steps in read_fields, and the error text in read spells the number out
// too, so a new field means changing all three.
constexpr std::size_t candidate_fields = 11;

// Both forms read through one list of steps, each taking the value for its field.
template <typename Get>
Result<import::ImportCandidate> read_fields(Get get) {
    import::ImportCandidate out;
    // Each step names both the array position and the object key, and the getter uses one of them.
    // The word template is required because the type of get is itself a template parameter;
    // without it the < would be parsed as less-than.
    TARNOWICK_TRY(out.temp_id, get.template required<std::string>(0, "temp_id"));
    TARNOWICK_TRY(out.name, get.template required<std::string>(1, "name"));
    TARNOWICK_TRY(out.host, get.template required<std::string>(2, "host"));
    TARNOWICK_TRY(out.port, get.template required<std::uint16_t>(3, "port"));
    TARNOWICK_TRY(out.username, get.template required<std::string>(4, "username"));
    TARNOWICK_TRY(out.auth_type, get.template required<std::string>(5, "auth_type"));
    TARNOWICK_TRY(out.key_path, get.template optional<std::string>(6, "key_path"));
    TARNOWICK_TRY(out.folder_path, get.template required<std::vector<std::string>>(7, "folder_path"));
    TARNOWICK_TRY(out.source_format, get.template required<std::string>(8, "source_format"));
    TARNOWICK_TRY(out.is_duplicate, get.template required<bool>(9, "is_duplicate"));
    TARNOWICK_TRY(out.selected, get.template required<bool>(10, "selected"));
    return out;
}

// Finds values by key and ignores the position. It keeps a reference, so the JSON value must
// outlive it.
struct FromObject {
    const Json& object;
    template <typename T>
    Result<T> required(std::size_t, std::string_view key) const {
        return field<T>(object, key);
    }
    template <typename T>
    Result<std::optional<T>> optional(std::size_t, std::string_view key) const {
        return optional_field<T>(object, key);
    }
};

struct FromArray {
    const Json& array;
    template <typename T>
    Result<T> required(std::size_t index, std::string_view) const {
        // The index is not checked here; read compares the array's length first.
        return Reader<T>::read(array[index]);
    }
    template <typename T>
    Result<std::optional<T>> optional(std::size_t index, std::string_view) const {
        return Reader<std::optional<T>>::read(array[index]);
    }
};

}  // namespace

Result<import::ImportCandidate> Reader<import::ImportCandidate>::read(const Json& value) {
    if (value.is_object()) return read_fields(FromObject{value});
    if (value.is_array()) {
        // The array form has no optional places: even an absent key_path must take up its
        // position, or the later values would shift.
        if (value.size() != candidate_fields)
            return error_at(value, fmt::format("invalid length {}, expected struct ImportCandidate with 11 elements",
                                               value.size()));
        return read_fields(FromArray{value});
    }
    return invalid_type(value, "struct ImportCandidate");
}

}  // namespace tarnowick::models::json
