#pragma once
// The saved-data records and their JSON forms. Writers emit the keys in a fixed order
// (ordered_json) and write an optional that holds nothing as null; readers are strict
// (models::json::read for decoded values, models::json::read_text for whole texts).
// Pure: no asio.

#include "models/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnowick::models {

using OutJson = nlohmann::ordered_json;

// How a session authenticates. path is used by PrivateKey only and is empty otherwise.
struct AuthMethod {
    enum class Type { Password, PrivateKey };

    Type type = Type::Password;
    std::string path;

    static AuthMethod password() { return {}; }
    static AuthMethod private_key(std::string path) { return {Type::PrivateKey, std::move(path)}; }

    friend bool operator==(const AuthMethod& a, const AuthMethod& b) {
        return a.type == b.type && (a.type == Type::Password || a.path == b.path);
    }
};

struct Session {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthMethod auth_method;
    std::optional<std::string> folder_id;
    std::int32_t sort_order = 0;

    friend bool operator==(const Session&, const Session&) = default;
};

struct Folder {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    std::string color;
    std::int32_t sort_order = 0;

    friend bool operator==(const Folder&, const Folder&) = default;
};

struct SavedCommand {
    std::string id;
    std::string command;
    std::string description;
    std::optional<std::string> session_id;
    // The category's name, not its id.
    std::optional<std::string> category;
    std::int32_t sort_order = 0;

    friend bool operator==(const SavedCommand&, const SavedCommand&) = default;
};

struct CommandCategory {
    std::string id;
    std::string name;
    std::int32_t sort_order = 0;

    friend bool operator==(const CommandCategory&, const CommandCategory&) = default;
};

// All saved data; lists in insertion order, never sorted here.
struct AppData {
    std::vector<Session> sessions;
    std::vector<Folder> folders;
    std::vector<SavedCommand> saved_commands;
    std::vector<CommandCategory> command_categories;

    friend bool operator==(const AppData&, const AppData&) = default;
};

// The credentials file: credential key to stored ciphertext. A std::map, so the written
// order is stable from one save to the next.
struct CredentialsFile {
    std::map<std::string, std::string> passwords;

    friend bool operator==(const CredentialsFile&, const CredentialsFile&) = default;
};

// Found by nlohmann through argument-dependent lookup: OutJson(record) builds the form.
void to_json(OutJson& out, const AuthMethod& value);
void to_json(OutJson& out, const Session& value);
void to_json(OutJson& out, const Folder& value);
void to_json(OutJson& out, const SavedCommand& value);
void to_json(OutJson& out, const CommandCategory& value);
void to_json(OutJson& out, const AppData& value);
void to_json(OutJson& out, const CredentialsFile& value);

// The file form: two-space indentation, no newline at the end. Never fails: text that
// is not UTF-8 (which no reader produces) is written with replacement characters.
template <typename T>
std::string to_pretty_json(const T& value) {
    return OutJson(value).dump(2, ' ', false, OutJson::error_handler_t::replace);
}

// The command-result form: no whitespace.
template <typename T>
std::string to_compact_json(const T& value) {
    return OutJson(value).dump(-1, ' ', false, OutJson::error_handler_t::replace);
}

}  // namespace tarnowick::models

namespace tarnowick::models::json {

template <>
struct Reader<AuthMethod> {
    static Result<AuthMethod> read(const Json& value);
};
template <>
struct Reader<Session> {
    static Result<Session> read(const Json& value);
};
template <>
struct Reader<Folder> {
    static Result<Folder> read(const Json& value);
};
template <>
struct Reader<SavedCommand> {
    static Result<SavedCommand> read(const Json& value);
};
template <>
struct Reader<CommandCategory> {
    static Result<CommandCategory> read(const Json& value);
};
template <>
struct Reader<AppData> {
    static Result<AppData> read(const Json& value);
};
template <>
struct Reader<CredentialsFile> {
    static Result<CredentialsFile> read(const Json& value);
};

}  // namespace tarnowick::models::json
