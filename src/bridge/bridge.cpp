#include "bridge/bridge.hpp"

#include "crypto/base64.hpp"
#include "crypto/secret.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace tarnowick::bridge {

ArgsText ArgsText::adopt(char* data, std::size_t size, void (*release)(void*)) {
    ArgsText text;
    text.adopted_ = std::unique_ptr<char, detail::Release>(data, detail::Release{release});
    text.adopted_size_ = size;
    return text;
}

ArgsText::ArgsText(ArgsText&& other) noexcept
    : owned_(std::move(other.owned_)),
      adopted_(std::move(other.adopted_)),
      adopted_size_(std::exchange(other.adopted_size_, 0)),
      offset_(std::exchange(other.offset_, 0)) {
    other.owned_.clear();
}

ArgsText& ArgsText::operator=(ArgsText&& other) noexcept {
    if (this != &other) {
        owned_ = std::move(other.owned_);
        other.owned_.clear();
        adopted_ = std::move(other.adopted_);
        adopted_size_ = std::exchange(other.adopted_size_, 0);
        offset_ = std::exchange(other.offset_, 0);
    }
    return *this;
}

std::string_view ArgsText::view() const {
    if (adopted_) return {adopted_.get() + offset_, adopted_size_ - offset_};
    return std::string_view(owned_).substr(offset_);
}

void ArgsText::drop_prefix(std::size_t n) { offset_ += std::min(n, view().size()); }

void ArgsText::wipe() noexcept {
    if (adopted_) explicit_bzero(adopted_.get(), adopted_size_);
    crypto::wipe(owned_);
    reset();
}

void ArgsText::reset() noexcept {
    adopted_.reset();
    adopted_size_ = 0;
    std::string().swap(owned_);
    offset_ = 0;
}

const Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string_view> Args::string_at(std::string_view key) const {
    const Json* value = find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

void Args::wipe() noexcept {
    // By an explicit stack: the page decides how deep the object is.
    std::vector<Json*> pending{&object_};
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            crypto::wipe(value->get_ref<std::string&>());
        } else if (value->is_structured()) {
            for (auto& item : *value) pending.push_back(&item);
        }
    }
}

CommandTable::CommandTable(asio::any_io_executor ex)
    : ex_(ex), lanes_(std::make_unique<runtime::OrderedLanes>(ex)) {}

void CommandTable::add(Command command) {
    auto name = command.name;
    entries_[std::move(name)] = std::make_shared<const Command>(std::move(command));
}

namespace {
// A handler that decodes for itself gets the arguments with its call.
Command handled_by(std::string name, Handler handler) {
    Command command;
    command.name = std::move(name);
    command.decode = [handler = std::move(handler)](Args& args) -> Result<Call> { return handler(std::move(args)); };
    return command;
}
}  // namespace

void CommandTable::add(std::string name, Handler handler) {
    add(handled_by(std::move(name), std::move(handler)));
}

void CommandTable::add_ordered(std::string name, std::string lane_key, Handler handler) {
    add(handled_by(std::move(name), std::move(handler)).ordered_by(std::move(lane_key)));
}

bool CommandTable::contains(std::string_view name) const {
    return entries_.find(std::string(name)) != entries_.end();
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string CommandTable::not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

bool CommandTable::dispatch(const std::string& name, Header header, ArgsText args, Responder respond) {
    return route(name, std::move(header), std::move(args), std::move(respond));
}

bool CommandTable::dispatch(const std::string& name, ArgsText args, Responder respond) {
    return route(name, std::nullopt, std::move(args), std::move(respond));
}

bool CommandTable::route(const std::string& name, std::optional<Header> header, ArgsText args, Responder respond) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    auto entry = it->second;
    if (entry->lane_key.empty()) {
        asio::co_spawn(ex_, run_call(name, entry, std::move(args), std::move(header), std::move(respond)),
                       asio::detached);
        return true;
    }
    // Ordered: the lane is chosen now, in arrival order, from the header alone. Input and
    // resize of one tab share a lane: it is keyed by the tab only.
    std::string lane = entry->lane_key + '=';
    if (header && header->tab) lane += *header->tab;
    // A lane job is copied into the queue; the text is not.
    auto text = std::make_shared<ArgsText>(std::move(args));
    lanes_->post(lane, [name, entry, text, header = std::move(header), respond = std::move(respond)]() mutable {
        return run_call(name, entry, std::move(*text), std::move(header), std::move(respond));
    });
    return true;
}

Result<Call> CommandTable::prepare(const std::string& name, const Command& entry, ArgsText& text,
                                   const std::optional<Header>& header) {
    // Our own reader rather than nlohmann's, whose lexer lets go of its copies of every
    // string (a password) without zeroing them. Like nlohmann's it keeps the last of two
    // equal keys; unlike it, it refuses a byte-order mark and nesting deeper than
    // models::json::max_depth, neither of which the page's JSON.stringify writes.
    std::optional<Json> object = Json();
    if (!text.empty()) {
        auto parsed = models::json::parse_document(text.view(), models::json::DuplicateKeys::keep_last);
        object = parsed.ok() ? std::optional<Json>(std::move(parsed).value().take_root()) : std::nullopt;
    }
    // The text is done with: it goes before the body runs (a paste is megabytes).
    if (entry.carries_secrets) {
        text.wipe();
    } else {
        text.reset();
    }
    if (!object) return errf("invalid args for command `{}`: not a JSON object", name);

    Args args(name, std::move(*object));
    struct WipeOnExit {
        Args& args;
        bool secret;
        ~WipeOnExit() {
            if (secret) args.wipe();
        }
    } wipe_on_exit{args, entry.carries_secrets};

    if (header && !entry.lane_key.empty()) {
        auto tab = args.string_at(entry.lane_key);
        bool same = tab ? header->tab && *header->tab == *tab : !header->tab;
        // Such a call would run in the other tab's lane, out of order with its own.
        if (!same) return errf("command {}: its `{}` is not the tab the call was sent for", name, entry.lane_key);
    }
    return entry.decode(args);
}

runtime::Task<void> CommandTable::run_call(std::string name, std::shared_ptr<const Command> entry, ArgsText text,
                                           std::optional<Header> header, Responder respond) {
    Outcome outcome;
    try {
        auto call = prepare(name, *entry, text, header);
        Reply reply = OutJson(nullptr);
        if (!call.ok()) {
            reply = std::move(call).error_value();
        } else {
            Result<void> open;
            if (entry->gate) open = co_await entry->gate();
            if (open.ok()) {
                reply = co_await std::move(call).value();
            } else {
                reply = std::move(open).error_value();
            }
        }
        if (reply.ok()) {
            outcome.body = reply.value().dump();
            outcome.ok = true;
        } else {
            outcome.body = reply.error();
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

Base64Payload::Base64Payload(std::string_view bytes) {
    auto raw = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    json_.resize(crypto::base64_encoded_size(raw.size()) + 2);
    json_.front() = '"';
    crypto::base64_encode_to(raw, json_.data() + 1);
    json_.back() = '"';
}

Result<void> AppHandle::emit(std::string_view event, Base64Payload payload) const {
    if (!is_valid_event_name(event))
        return errf("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (!sink_) return err("no window to receive events");
    sink_->deliver(std::string(event), std::move(payload.json_));
    return {};
}

runtime::Task<void> AppHandle::wait_for_capacity() const {
    if (sink_) co_await sink_->wait_for_capacity();
}

}  // namespace tarnowick::bridge
