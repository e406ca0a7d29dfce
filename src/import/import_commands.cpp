// import_preview and import_execute.

#include "import/import.hpp"

#include "crypto/cipher.hpp"
#include "import/charset.hpp"
#include "import/file_access.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"
#include "session_log/session_log.hpp"

#include <fmt/core.h>

#include <map>
#include <unordered_set>

// g++ 12 mistakes asio's coroutine frame of import_preview, which asio's own operator new
// and delete allocate and free, for aligned_alloc memory given to operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnowick::import {

namespace {

constexpr std::string_view new_folder_color = "#8b949e";

// MobaXterm bytes go to their reader as they are, since parse_mobaxterm does its own decoding; the
// other readers take UTF-8 text with the byte order mark already removed. That is why the format
// is tested before anything is decoded.
ReaderResult run_reader(const ImportFile& file) {
    if (file.format == ImportFormat::MobaXterm) return parse_mobaxterm(file.bytes);
    const std::string text = decode_utf8_without_bom(file.bytes);
    switch (file.format) {
        case ImportFormat::SecureCRT: return parse_securecrt(text);
        case ImportFormat::SshConfig: return parse_ssh_config(text);
        case ImportFormat::CSV: return parse_csv(text);
        case ImportFormat::MobaXterm: break;
    }
    return {};
}

// The last component of the path as UTF-8 for the JSON answer: "/srv/in/hosts.csv" gives
// "hosts.csv". A path that ends in a separator has an empty file name, and then the whole path is
// shown.
std::string source_file_of(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return decode_utf8(name.empty() ? path : name);
}

// Carries the format out of the blocking job together with the candidates, because the caller may
// have named none and only read_import_file knows which one applied.
struct Parsed {
    ImportFormat format;
    ReaderResult result;
};

}  // namespace

void to_json(OutJson& out, const ImportPreview& value) {
    out = OutJson::object();
    out["candidates"] = value.candidates;
    out["format"] = value.format;
    out["warnings"] = value.warnings;
    out["source_file"] = value.source_file;
}

void to_json(OutJson& out, const ImportResult& value) {
    out = OutJson::object();
    out["imported"] = value.imported;
    out["folders_created"] = value.folders_created;
    out["skipped"] = value.skipped;
    out["errors"] = value.errors;
}

// Changes nothing in the store. The lock is taken twice and is free while the file is read: first
// to refuse a locked store before any disk work, then to collect what is needed for marking
// duplicates.
runtime::Task<Result<ImportPreview>> import_preview(session_store::StoreHandle store, std::string path,
                                                    std::optional<std::string> format) {
    {
        auto guard = co_await store->lock();
        TARNOWICK_CO_CHECK(guard->require_unlocked());
    }
    // Not finding a home directory is no error here; read_import_file is then called with an empty
    // home.
    std::optional<std::filesystem::path> home;
    if (auto found = session_log::home_dir(); found.ok()) home = std::move(found).value();

    // Off the command pool: a slow disk or a 50 MiB file must not hold a command worker.
    auto job = [path, format = std::move(format), home = std::move(home)]() -> Result<Parsed> {
        TARNOWICK_TRY(ImportFile file, read_import_file(path, format, home));
        return Parsed{file.format, run_reader(file)};
    };
    auto parsed = co_await runtime::spawn_blocking("Import", std::move(job));
    if (!parsed.ok()) co_return std::move(parsed).error_value();

    ImportPreview preview;
    preview.candidates = std::move(parsed.value().result.candidates);
    preview.warnings = std::move(parsed.value().result.warnings);
    preview.format = std::string(format_name(parsed.value().format));
    preview.source_file = source_file_of(path);

    auto guard = co_await store->lock();
    // Built after the file has been read, so the comparison is with the sessions stored at that
    // moment, not with those at the start of the call.
    std::unordered_set<std::string> stored;
    stored.reserve(guard->app_data.sessions.size());
    for (const auto& session : guard->app_data.sessions)
        stored.insert(duplicate_key(session.host, session.port, session.username));
    // The loop below needs only the set of keys, so the store is given back first.
    guard.release();

    for (auto& candidate : preview.candidates) {
        candidate.temp_id = crypto::uuid_v4();
        // Compares with stored sessions only: two equal entries within one file do not mark each
        // other. A duplicate is merely deselected; import_execute makes no such test and adds it
        // if the request selects it again.
        if (stored.count(duplicate_key(candidate.host, candidate.port, candidate.username)) > 0) {
            candidate.is_duplicate = true;
            candidate.selected = false;
        }
    }
    co_return preview;
}

namespace {

// One import applied to a copy of the saved data.
class Merge {
public:
    // try_emplace keeps the first entry, so of two folders with the same parent and name, the one
    // earlier in the list receives the imported sessions.
    explicit Merge(models::AppData data) : data_(std::move(data)) {
        for (const auto& folder : data_.folders) folders_.try_emplace({folder.parent_id, folder.name}, folder.id);
    }

    // Walks the folder path from the root, reusing or creating one folder per name. With "Work"
    // stored at the root and the path Work, DB, the first step finds the id of "Work" and the
    // second creates "DB" under it. An empty path leaves the session without a folder.
    void add(const ImportCandidate& candidate) {
        std::optional<std::string> parent;
        for (const auto& name : candidate.folder_path) {
            // Looks up and reserves the slot in one step; the empty id is replaced at once when
            // the folder is new, so later candidates with the same path find it.
            auto [it, created] = folders_.try_emplace({parent, name}, std::string());
            if (created) {
                it->second = crypto::uuid_v4();
                data_.folders.push_back(
                    models::Folder{it->second, name, parent, std::string(new_folder_color), 0});
                created_.push_back({true, name});
            }
            parent = it->second;
        }
        // Password is the fallback: a key candidate whose path is missing or refused by
        // validate_key_path is still imported, but without the key.
        models::AuthMethod auth = models::AuthMethod::password();
        if (candidate.auth_type == "key" && candidate.key_path) {
            if (auto path = validate_key_path(*candidate.key_path)) auth = models::AuthMethod::private_key(*path);
        }
        data_.sessions.push_back(models::Session{crypto::uuid_v4(), candidate.name, candidate.host, candidate.port,
                                                 candidate.username, std::move(auth), parent, 0});
        created_.push_back({false, candidate.name});
    }

    bool empty() const { return created_.empty(); }
    models::AppData& data() { return data_; }

    void count_into(ImportResult& result) const {
        for (const auto& item : created_) ++(item.is_folder ? result.folders_created : result.imported);
    }
    // What each item would have said had it been saved alone.
    void fail_into(ImportResult& result, const std::string& message) const {
        for (const auto& item : created_)
            result.errors.push_back(item.is_folder ? fmt::format("Failed to create folder '{}': {}", item.name, message)
                                                   : fmt::format("Failed to import '{}': {}", item.name, message));
    }

private:
    struct Created {
        bool is_folder;
        std::string name;
    };
    models::AppData data_;
    // (parent id, name) to the id of the first folder with them, as the lists are searched.
    std::map<std::pair<std::optional<std::string>, std::string>, std::string> folders_;
    // In order of creation, so the error texts name a new folder before the session that needed
    // it.
    std::vector<Created> created_;
};

}  // namespace

// The lock is held from the copy to the final assignment, across the wait for the save. Releasing
// it in between would let another change enter app_data and then be overwritten by the merged
// copy.
runtime::Task<Result<ImportResult>> import_execute(session_store::StoreHandle store, ImportRequest request) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(guard->require_unlocked());
    ImportResult result;
    Merge merge(guard->app_data);
    for (const auto& candidate : request.candidates) {
        guard->touch_activity();
        if (!candidate.selected) {
            ++result.skipped;
            continue;
        }
        merge.add(candidate);
    }
    // With nothing selected, the data file is not written and only the skipped count is reported.
    if (merge.empty()) co_return result;

    std::string data_json = models::to_pretty_json(merge.data());
    auto saved = co_await guard->save_data_file(std::move(data_json));
    // A failed save is reported inside a successful result: one error for each new item, both
    // counters still zero, and app_data as it was.
    if (!saved.ok()) {
        merge.fail_into(result, saved.error());
        co_return result;
    }
    // Only after the file has been written, so memory does not hold sessions that the file lacks.
    // The counters come from created_, which this move leaves alone.
    guard->app_data = std::move(merge.data());
    merge.count_into(result);
    co_return result;
}

}  // namespace tarnowick::import

namespace tarnowick::models::json {

// Takes the request either as an object with "candidates" or as an array whose single element is
// the candidate list, so [[a, b]] reads as two candidates while [a, b] is a length error.
Result<import::ImportRequest> Reader<import::ImportRequest>::read(const Json& value) {
    const Json* list = nullptr;
    if (value.is_object()) {
        auto it = value.find("candidates");
        if (it == value.end()) return missing_field(value, "candidates");
        list = &*it;
    } else if (value.is_array()) {
        if (value.size() != 1)
            return error_at(value,
                            fmt::format("invalid length {}, expected struct ImportRequest with 1 element", value.size()));
        list = &value[0];
    } else {
        return invalid_type(value, "struct ImportRequest");
    }
    TARNOWICK_TRY(auto candidates, read_array<import::ImportCandidate>(*list));
    return import::ImportRequest{std::move(candidates)};
}

}  // namespace tarnowick::models::json
