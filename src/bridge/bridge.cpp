#include "bridge/bridge.hpp"

namespace tarnowick::bridge {

const Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

CommandTable::CommandTable(asio::any_io_executor ex)
    : ex_(ex), lanes_(std::make_unique<runtime::OrderedLanes>(ex)) {}

void CommandTable::add(std::string name, Handler handler) {
    entries_[std::move(name)] = std::make_shared<const Entry>(Entry{std::move(handler), {}});
}

void CommandTable::add_ordered(std::string name, std::string lane_key, Handler handler) {
    entries_[std::move(name)] = std::make_shared<const Entry>(Entry{std::move(handler), std::move(lane_key)});
}

bool CommandTable::contains(std::string_view name) const {
    return entries_.find(std::string(name)) != entries_.end();
}

std::string CommandTable::not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

bool CommandTable::dispatch(const std::string& name, std::string args_json, Responder respond) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    auto entry = it->second;
    if (entry->lane_key.empty()) {
        asio::co_spawn(ex_, run_call(name, entry, std::move(args_json), std::nullopt, std::move(respond)),
                       asio::detached);
        return true;
    }
    // Ordered: the lane is chosen now, in arrival order. A call whose key cannot be read
    // still runs (in the lane of no key) so that it gets its decoding error.
    Json parsed = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    std::string lane;
    if (parsed.is_object()) {
        auto key = parsed.find(entry->lane_key);
        if (key != parsed.end() && key->is_string()) lane = key->get<std::string>();
    }
    // Input and resize of one tab share a lane: it is keyed by the argument's value only.
    lanes_->post(entry->lane_key + '=' + lane,
                 [name, entry, parsed = std::move(parsed), respond = std::move(respond)]() mutable {
                     return run_call(name, entry, {}, std::move(parsed), std::move(respond));
                 });
    return true;
}

runtime::Task<void> CommandTable::run_call(std::string name, std::shared_ptr<const Entry> entry,
                                           std::string args_json, std::optional<Json> parsed,
                                           Responder respond) {
    Outcome outcome;
    try {
        Json object;
        if (parsed) {
            object = std::move(*parsed);
        } else if (!args_json.empty()) {
            object = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        }
        if (object.is_discarded()) {
            outcome.body = fmt::format("invalid args for command `{}`: not a JSON object", name);
        } else {
            Args args(name, std::move(object));
            Reply reply = co_await entry->handler(std::move(args));
            if (reply.ok()) {
                outcome.body = reply.value().dump();
                outcome.ok = true;
            } else {
                outcome.body = reply.error();
            }
        }
    } catch (const std::exception& e) {
        // A result that cannot be written as JSON (invalid UTF-8), or a fault in a body:
        // the caller gets the text instead of the process ending.
        outcome.ok = false;
        outcome.body = e.what();
    }
    respond(std::move(outcome));
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {
// Printable ASCII other than the quote and the backslash is written as it is in JSON.
bool needs_no_escaping(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}
}  // namespace

Result<void> AppHandle::emit(std::string_view event, const OutJson& payload) const {
    if (!is_valid_event_name(event))
        return errf("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (!sink_) return err("no window to receive events");
    std::string text;
    if (payload.is_string() && needs_no_escaping(payload.get_ref<const std::string&>())) {
        // Terminal output (base64) is most of what goes out: no escaping pass for it.
        const auto& plain = payload.get_ref<const std::string&>();
        text.reserve(plain.size() + 2);
        text += '"';
        text += plain;
        text += '"';
    } else {
        try {
            text = payload.dump();
        } catch (const std::exception& e) {
            return err(e.what());
        }
    }
    sink_->deliver(std::string(event), std::move(text));
    return {};
}

runtime::Task<void> AppHandle::wait_for_capacity() const {
    if (sink_) co_await sink_->wait_for_capacity();
}

}  // namespace tarnowick::bridge
