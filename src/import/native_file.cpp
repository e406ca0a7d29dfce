/*
 * Turns export records into JSON text and back, picks what a partial export carries, and merges
 * imported folders and commands into the saved data. Writing builds the JSON tree from the inside
 * out, while reading descends from the parsed document through the wrapper to the single members
 * and stops at the first error. Encrypted values pass through as plain strings; nothing here
 * encrypts or decrypts them. The functions share no state, and the merge ones change the AppData
 * they are given, so saving it is the caller's task.
 */
#include "import/native_file.hpp"

#include "crypto/utf8.hpp"
#include "import/text.hpp"

#include <cctype>
#include <set>

namespace tarnowick::import {

namespace json = models::json;
using models::OutJson;

namespace {

OutJson key_json(const ExportedKey& key) {
    OutJson out = OutJson::object();
    out["file_name"] = key.file_name;
    out["data"] = key.data;
    return out;
}

// The order of the assignments is the order of the members in the file, so moving one changes the
// format.
OutJson data_json(const NativeExportFile& file) {
    OutJson out = OutJson::object();
    out["version"] = file.version;
    if (file.canary) out["canary"] = *file.canary;
    out["sessions"] = OutJson(file.sessions);
    out["folders"] = OutJson(file.folders);
    OutJson credentials = OutJson::object();
    for (const auto& [name, cipher] : file.credentials) credentials[name] = cipher;
    out["credentials"] = std::move(credentials);
    out["saved_commands"] = OutJson(file.saved_commands);
    if (!file.keys.empty()) {
        OutJson keys = OutJson::object();
        for (const auto& [id, key] : file.keys) keys[id] = key_json(key);
        out["keys"] = std::move(keys);
    }
    if (file.dropped_credentials > 0) out["dropped_credentials"] = file.dropped_credentials;
    return out;
}

Result<ExportedKey> read_key(const json::Json& value) {
    if (!value.is_object()) return json::invalid_type(value, "struct ExportedKey");
    ExportedKey out;
    TARNOWICK_TRY(out.file_name, json::field<std::string>(value, "file_name"));
    TARNOWICK_TRY(out.data, json::field<std::string>(value, "data"));
    return out;
}

// An object member whose own members are read by read_value; absent gives an empty map
// unless the member is required.
template <typename T, typename F>
Result<std::map<std::string, T>> map_field(const json::Json& object, std::string_view key, bool required,
                                           F read_value) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return json::missing_field(object, key);
        return std::map<std::string, T>();
    }
    // A member that is present must be an object even where it is optional: null is a type error,
    // not the same as absent.
    if (!it->is_object()) return json::invalid_type(*it, "a map");
    std::map<std::string, T> out;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        TARNOWICK_TRY(T value, read_value(entry.value()));
        out.emplace(entry.key(), std::move(value));
    }
    return out;
}

template <typename T>
Result<std::vector<T>> array_field(const json::Json& object, std::string_view key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return json::missing_field(object, key);
        return std::vector<T>();
    }
    return json::read_array<T>(*it);
}

// Checks structure only. The version is read but not compared, and a missing canary is accepted
// whatever the version, so the caller has to judge both.
Result<NativeExportFile> read_data(const json::Json& value) {
    if (!value.is_object()) return json::invalid_type(value, "struct NativeExportFile");
    NativeExportFile out;
    TARNOWICK_TRY(out.version, json::field<std::uint32_t>(value, "version"));
    TARNOWICK_TRY(out.canary, json::optional_field<std::string>(value, "canary"));
    TARNOWICK_TRY(out.sessions, array_field<models::Session>(value, "sessions", true));
    TARNOWICK_TRY(out.folders, array_field<models::Folder>(value, "folders", true));
    TARNOWICK_TRY(out.credentials, map_field<std::string>(value, "credentials", true,
                                                          json::Reader<std::string>::read));
    TARNOWICK_TRY(out.saved_commands, array_field<models::SavedCommand>(value, "saved_commands", false));
    TARNOWICK_TRY(out.keys, map_field<ExportedKey>(value, "keys", false, read_key));
    TARNOWICK_TRY(auto dropped, json::optional_field<std::uint32_t>(value, "dropped_credentials"));
    out.dropped_credentials = dropped.value_or(0);
    return out;
}

Result<ImportWrapper> read_wrapper(const json::Json& value) {
    if (!value.is_object()) return json::invalid_type(value, "struct ImportWrapper");
    ImportWrapper out;
    TARNOWICK_TRY(out.salt, json::field<std::string>(value, "salt"));
    auto data = value.find("data");
    if (data == value.end()) return json::missing_field(value, "data");
    TARNOWICK_TRY(out.data, read_data(*data));
    return out;
}

// Adds id; true when it was there already.
bool seen_before(std::set<std::string>& set, const std::string& id) { return !set.insert(id).second; }

// A linear search that gives the first match or null. The pointer goes into data.folders and is
// invalid once that vector changes.
const models::Folder* folder_by_id(const models::AppData& data, const std::string& id) {
    for (const auto& folder : data.folders)
        if (folder.id == id) return &folder;
    return nullptr;
}

// Adds the folder and its ancestors, up to the first that is in the set already.
void climb(const models::AppData& data, std::set<std::string>& set, const std::string& from) {
    std::optional<std::string> next = from;
    while (next) {
        const models::Folder* folder = folder_by_id(data, *next);
        // Ends the climb at a parent id that no folder has, or at a folder already collected; the
        // latter also stops a cycle of parents.
        if (!folder || seen_before(set, folder->id)) return;
        next = folder->parent_id;
    }
}

}  // namespace

Result<std::string> write_export_file(const ExportWrapper& file) {
    OutJson root = OutJson::object();
    root["salt"] = file.salt;
    root["data"] = data_json(file.data);
    // Invalid UTF-8 is noticed only when the tree is turned into text, where the library throws;
    // callers get an error result instead.
    try {
        return root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
}

Result<ImportWrapper> read_export_file(std::string_view text) {
    TARNOWICK_TRY(json::Document doc, json::parse_document(text));
    // Has to stay alive until read_wrapper returns, so that errors raised during the reading can
    // be given their position.
    json::detail::PositionScope scope(doc);
    return read_wrapper(doc.root());
}

// Works on one set of folder ids: down to the descendants, then the sessions, then up to the
// ancestors. With A above B above C and B chosen, C joins, the sessions in B and C are taken, and
// A is added last as a container without its own sessions. Ids that match nothing are ignored.
Selection export_selection(const models::AppData& data, const std::vector<std::string>& session_ids,
                           const std::vector<std::string>& folder_ids) {
    std::set<std::string> folders;
    for (const auto& id : folder_ids)
        if (folder_by_id(data, id)) folders.insert(id);
    // Descendants; a folder enters once, so a cycle of parents ends.
    for (bool grew = true; grew;) {
        grew = false;
        // A child may stand before its parent in the list, so one pass may not do. With the order
        // C, B, A and A chosen, the first pass adds B, the second adds C, and the third adds
        // nothing and ends the loop.
        for (const auto& folder : data.folders)
            if (folder.parent_id && folders.count(*folder.parent_id) && folders.insert(folder.id).second) grew = true;
    }

    // Sessions must be picked before the ancestors enter the set; otherwise every session lying
    // directly in an ancestor would be exported too.
    const std::set<std::string> chosen(session_ids.begin(), session_ids.end());
    Selection out;
    for (const auto& session : data.sessions)
        if (chosen.count(session.id) || (session.folder_id && folders.count(*session.folder_id)))
            out.sessions.push_back(session);

    for (const auto& session : out.sessions)
        if (session.folder_id) climb(data, folders, *session.folder_id);
    // The climb starts at the parent because a chosen folder is in the set already and would stop
    // it at once. For the same reason the climb from the sessions above does not reach the
    // ancestors of chosen folders.
    for (const auto& id : folder_ids) {
        const models::Folder* folder = folder_by_id(data, id);
        if (folder && folder->parent_id) climb(data, folders, *folder->parent_id);
    }

    for (const auto& folder : data.folders)
        if (folders.count(folder.id)) out.folders.push_back(folder);
    return out;
}

std::uint32_t add_new_folders(models::AppData& data, std::vector<models::Folder> folders) {
    std::set<std::string> ids;
    for (const auto& folder : data.folders) ids.insert(folder.id);
    std::uint32_t added = 0;
    for (auto& folder : folders) {
        // The set takes in the new ids as well, so of two folders in the file with the same id
        // only the first is added.
        if (!ids.insert(folder.id).second) continue;
        data.folders.push_back(std::move(folder));
        ++added;
    }
    return added;
}

void add_new_commands(models::AppData& data, std::vector<models::SavedCommand> commands,
                  const std::map<std::string, std::string>& renamed) {
    std::set<std::string> ids;
    for (const auto& command : data.saved_commands) ids.insert(command.id);
    for (auto& command : commands) {
        if (!ids.insert(command.id).second) continue;
        // Only ids found in renamed are replaced: with s1 renamed to s9, a command of s1 moves to
        // s9, and one of s2 keeps s2. A command without a session is added as it is.
        if (command.session_id) {
            auto it = renamed.find(*command.session_id);
            if (it != renamed.end()) command.session_id = it->second;
        }
        data.saved_commands.push_back(std::move(command));
    }
}

// Looks at the markers only and does not parse the key. Leading white space is allowed, but binary
// key files fail the UTF-8 test.
bool looks_like_private_key(std::string_view bytes) {
    if (!crypto::check_utf8(bytes).ok()) return false;
    const std::string_view text = trim_start(bytes);
    if (text.size() <= 10) return false;
    // The second marker may stand anywhere after the start, which covers forms such as "RSA
    // PRIVATE KEY-----"; a "PUBLIC KEY-----" block lacks it.
    if (text.starts_with("-----BEGIN ")) return text.find("PRIVATE KEY-----") != std::string_view::npos;
    // The tag that begins the first line of every PuTTY key file, before its version.
    constexpr std::string_view ppk_tag = "PuTTY-User-Key-File-";
    static_assert(ppk_tag.size() == 20);
    return text.starts_with(ppk_tag);
}

// Each character outside the kept set gives one "_", however many bytes it has: "../é key.pem"
// first becomes "..___key.pem" and, without the leading dots, "___key.pem".
std::string sanitize_key_file_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' ||
                          b == '-' || b == '_';
        out.push_back(keep ? c : '_');
    }
    // For a name of dots only, the search finds nothing and the whole text is erased, which leads
    // to the "key" fallback below.
    out.erase(0, out.find_first_not_of('.'));
    // By now the text is pure ASCII, so the cut cannot split a character, though it can take off
    // the extension.
    if (out.size() > max_key_file_name_bytes) out.resize(max_key_file_name_bytes);
    if (out.empty()) out = "key";
    return out;
}

bool is_uuid_shaped(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // The hyphens follow 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23. Version
        // and variant digits are not examined.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnowick::import
