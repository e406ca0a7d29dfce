/*
 * Turns the saved records into ordered JSON and back, one write overload and one Reader
 * specialization per record. Writing runs top down: constructing an OutJson from a record calls
 * its to_json, which builds nested records and lists in the same way. Reading mirrors it: a Reader
 * first insists on a JSON object, then pulls fields one by one, and the first failure ends the
 * read with that field's error. Key names and the null convention for empty optionals appear in
 * both halves, so a change to one needs the matching change in the other.
 */
#include "models/models.hpp"

namespace tarnowick::models {

namespace {

// Keeps "nothing" distinct from an empty string: nullopt is written as null, while an empty string
// stays "". The key is still written in both cases, and optional_field turns null back into
// nullopt.
OutJson optional_text(const std::optional<std::string>& value) {
    return value ? OutJson(*value) : OutJson(nullptr);
}

template <typename T>
OutJson array_of(const std::vector<T>& items) {
    // Starting from an array matters for an empty list: it is written as [], whereas a default
    // OutJson would be null, which read_array refuses.
    OutJson out = OutJson::array();
    for (const auto& item : items) out.push_back(OutJson(item));
    return out;
}

}  // namespace

void to_json(OutJson& out, const AuthMethod& value) {
    out = OutJson::object();
    // path is written for PrivateKey only. A Password value that happens to carry a path loses it
    // here, yet still compares equal after reading back, because operator== ignores path for that
    // type.
    if (value.type == AuthMethod::Type::PrivateKey) {
        out["type"] = "PrivateKey";
        out["path"] = value.path;
    } else {
        out["type"] = "Password";
    }
}

void to_json(OutJson& out, const Session& value) {
    // ordered_json keeps insertion order, so the sequence of assignments below is the key order in
    // the output. Moving a line changes the written text but not what the reader accepts, since
    // fields are looked up by key.
    out = OutJson::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["host"] = value.host;
    out["port"] = value.port;
    out["username"] = value.username;
    out["auth_method"] = OutJson(value.auth_method);
    out["folder_id"] = optional_text(value.folder_id);
    out["sort_order"] = value.sort_order;
}

void to_json(OutJson& out, const Folder& value) {
    out = OutJson::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["parent_id"] = optional_text(value.parent_id);
    out["color"] = value.color;
    out["sort_order"] = value.sort_order;
}

void to_json(OutJson& out, const SavedCommand& value) {
    out = OutJson::object();
    out["id"] = value.id;
    out["command"] = value.command;
    out["description"] = value.description;
    // session_id and category are independent of each other: either may be null, and neither is
    // checked here against the sessions or categories that exist.
    out["session_id"] = optional_text(value.session_id);
    out["category"] = optional_text(value.category);
    out["sort_order"] = value.sort_order;
}

void to_json(OutJson& out, const CommandCategory& value) {
    out = OutJson::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["sort_order"] = value.sort_order;
}

void to_json(OutJson& out, const AppData& value) {
    out = OutJson::object();
    out["sessions"] = array_of(value.sessions);
    out["folders"] = array_of(value.folders);
    out["saved_commands"] = array_of(value.saved_commands);
    out["command_categories"] = array_of(value.command_categories);
}

void to_json(OutJson& out, const CredentialsFile& value) {
    // Begins as an object so that no passwords gives {} and not null; the reader demands a map
    // under this key. The loop follows the std::map, so entries come out sorted by key.
    OutJson passwords = OutJson::object();
    for (const auto& [key, ciphertext] : value.passwords) passwords[key] = ciphertext;
    out = OutJson::object();
    out["passwords"] = std::move(passwords);
}

}  // namespace tarnowick::models

namespace tarnowick::models::json {

// The tag decides the shape: "type" is checked for presence, then for being a string, and only
// then compared. Matching is exact, so "password" is an unknown variant. Keys the chosen variant
// does not need are ignored, such as a path beside "Password".
Result<AuthMethod> Reader<AuthMethod>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "internally tagged enum AuthMethod");
    auto tag = value.find("type");
    if (tag == value.end()) return missing_field(value, "type");
    if (!tag->is_string()) return invalid_type(*tag, "a string");
    // get_ref throws on a value that is not a string, so the is_string check has to come first.
    // The reference points into value and copies nothing.
    const auto& name = tag->get_ref<const std::string&>();
    if (name == "Password") return AuthMethod::password();
    if (name == "PrivateKey") {
        TARNOWICK_TRY(auto path, field<std::string>(value, "path"));
        return AuthMethod::private_key(std::move(path));
    }
    return unknown_variant(*tag, name, "`Password` or `PrivateKey`");
}

// Fields are read in this order, so with several bad fields the error names the first one below.
// The struct's defaults do not stand in for absent keys: an object without "port" is an error, not
// port 22. Only folder_id may be missing or null.
Result<Session> Reader<Session>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct Session");
    Session out;
    TARNOWICK_TRY(out.id, field<std::string>(value, "id"));
    TARNOWICK_TRY(out.name, field<std::string>(value, "name"));
    TARNOWICK_TRY(out.host, field<std::string>(value, "host"));
    TARNOWICK_TRY(out.port, field<std::uint16_t>(value, "port"));
    TARNOWICK_TRY(out.username, field<std::string>(value, "username"));
    TARNOWICK_TRY(out.auth_method, field<AuthMethod>(value, "auth_method"));
    TARNOWICK_TRY(out.folder_id, optional_field<std::string>(value, "folder_id"));
    TARNOWICK_TRY(out.sort_order, field<std::int32_t>(value, "sort_order"));
    return out;
}

Result<Folder> Reader<Folder>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct Folder");
    Folder out;
    TARNOWICK_TRY(out.id, field<std::string>(value, "id"));
    TARNOWICK_TRY(out.name, field<std::string>(value, "name"));
    // A missing or null parent_id gives nullopt. Whether a folder with that id exists is not
    // checked here.
    TARNOWICK_TRY(out.parent_id, optional_field<std::string>(value, "parent_id"));
    TARNOWICK_TRY(out.color, field<std::string>(value, "color"));
    TARNOWICK_TRY(out.sort_order, field<std::int32_t>(value, "sort_order"));
    return out;
}

Result<SavedCommand> Reader<SavedCommand>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct SavedCommand");
    SavedCommand out;
    TARNOWICK_TRY(out.id, field<std::string>(value, "id"));
    TARNOWICK_TRY(out.command, field<std::string>(value, "command"));
    TARNOWICK_TRY(out.description, field<std::string>(value, "description"));
    TARNOWICK_TRY(out.session_id, optional_field<std::string>(value, "session_id"));
    TARNOWICK_TRY(out.category, optional_field<std::string>(value, "category"));
    TARNOWICK_TRY(out.sort_order, field<std::int32_t>(value, "sort_order"));
    return out;
}

Result<CommandCategory> Reader<CommandCategory>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct CommandCategory");
    CommandCategory out;
    TARNOWICK_TRY(out.id, field<std::string>(value, "id"));
    TARNOWICK_TRY(out.name, field<std::string>(value, "name"));
    TARNOWICK_TRY(out.sort_order, field<std::int32_t>(value, "sort_order"));
    return out;
}

namespace {

// Reads a list of records under key. An absent key is an error or an empty list, depending on
// required. A key that is present must hold an array either way: unlike in optional_field, null is
// refused.
template <typename T>
Result<std::vector<T>> array_field(const Json& object, std::string_view key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return missing_field(object, key);
        return std::vector<T>();
    }
    return read_array<T>(*it);
}

}  // namespace

Result<AppData> Reader<AppData>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct AppData");
    AppData out;
    TARNOWICK_TRY(out.sessions, array_field<Session>(value, "sessions", true));
    TARNOWICK_TRY(out.folders, array_field<Folder>(value, "folders", true));
    // The last two lists may be absent, so a text holding just sessions and folders still reads,
    // with these two left empty.
    TARNOWICK_TRY(out.saved_commands, array_field<SavedCommand>(value, "saved_commands", false));
    TARNOWICK_TRY(out.command_categories, array_field<CommandCategory>(value, "command_categories", false));
    return out;
}

Result<CredentialsFile> Reader<CredentialsFile>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct CredentialsFile");
    auto it = value.find("passwords");
    if (it == value.end()) return missing_field(value, "passwords");
    if (!it->is_object()) return invalid_type(*it, "a map");
    CredentialsFile out;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        // One entry whose value is not a string, null included, fails the whole read; no partial
        // map is returned.
        TARNOWICK_TRY(auto text, Reader<std::string>::read(entry.value()));
        // emplace would keep an existing entry, but keys of a parsed JSON object are unique, so
        // each one is inserted.
        out.passwords.emplace(entry.key(), std::move(text));
    }
    return out;
}

}  // namespace tarnowick::models::json
