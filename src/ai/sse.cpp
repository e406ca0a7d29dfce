/*
 * Turns raw bytes of a streamed chat answer into items for the caller. StreamDecoder passes each
 * buffer to SseParser, which cuts it into lines, gathers fields until a blank line and hands the
 * finished event back through a callback; interpret_event then maps it to a chunk, done or
 * failure. Partial lines, gathered data and the flags live in the parser between calls, so one
 * decoder serves one stream and must get its buffers in order. The two error-object functions
 * stand apart and work on a complete body.
 */
#include "ai/sse.hpp"

#include <nlohmann/json.hpp>

namespace tarnowick::ai {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";
// Room for an identifier; a longer one is cut (the text is only matched against triggers).
constexpr std::size_t max_member_bytes = 128;

using Json = nlohmann::json;

std::optional<Json> parse_object(std::string_view text) {
    // With exceptions off, malformed JSON comes back as a discarded value, so bad input ends in
    // nullopt rather than a throw.
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Null, booleans, arrays and objects give an empty text, which describe then leaves out.
std::string member_text(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number()) {
        text = value.dump();
    }
    if (text.size() > max_member_bytes) text.resize(max_member_bytes);
    return text;
}

// "type=... code=..." of an error object, for the members it has.
std::string describe(const Json& error) {
    // For {"type":"x","code":429} the result is "error object type=x code=429"; an error that is a
    // plain string gives just "error object".
    std::string out = "error object";
    if (!error.is_object()) return out;
    for (const char* key : {"type", "code"}) {
        auto it = error.find(key);
        if (it == error.end()) continue;
        std::string text = member_text(*it);
        if (!text.empty()) out += std::string(" ") + key + "=" + text;
    }
    return out;
}

StreamItem failure(std::string error) {
    StreamItem item;
    item.kind = StreamItem::Kind::failure;
    item.error = std::move(error);
    return item;
}

}  // namespace

void SseParser::feed(std::string_view bytes, const std::function<void(SseEvent)>& on_event) {
    if (too_large_) return;
    // Owns the bytes that the view points to for the rest of the call, so it has to outlive the
    // loop.
    std::string head;
    if (!bom_checked_) {
        // The mark may itself arrive split.
        pending_.append(bytes);
        // EF BB alone is held back until more arrives, while a first byte of "d" already rules the
        // mark out.
        if (pending_.size() < bom.size() && bom.starts_with(pending_)) return;
        bom_checked_ = true;
        // Emptying pending_ here keeps the held bytes from being counted and parsed a second time
        // as an unfinished line.
        head.swap(pending_);
        bytes = head;
        if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
    }
    while (!bytes.empty()) {
        // The flag outlives the call: with "data: a\r" and then "\n", the LF is dropped here
        // instead of passing for a blank line that would dispatch too early.
        if (after_cr_) {
            after_cr_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const auto end = bytes.find_first_of("\r\n");
        const std::size_t length = end == std::string_view::npos ? bytes.size() : end;
        // Checked before appending, so the buffered line never grows past the limit.
        if (pending_.size() + length > max_event_bytes) {
            too_large_ = true;
            pending_.clear();
            data_.clear();
            return;
        }
        if (end == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        if (pending_.empty()) {
            line(bytes.substr(0, end), on_event);
        } else {
            pending_.append(bytes.substr(0, end));
            std::string text;
            text.swap(pending_);
            line(text, on_event);
        }
        if (too_large_) return;
        after_cr_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
    }
}

void SseParser::line(std::string_view text, const std::function<void(SseEvent)>& on_event) {
    if (text.empty()) {
        // No data line came, so no event is given, but the type must not leak into the next one. A
        // bare "data:" does count, as it leaves one LF in data_.
        if (data_.empty()) {
            type_.clear();
            return;
        }
        data_.pop_back();  // the LF after the last data line
        SseEvent event{type_.empty() ? "message" : std::move(type_), std::move(data_)};
        data_.clear();
        type_.clear();
        on_event(std::move(event));
        return;
    }
    if (text.front() == ':') return;
    const auto colon = text.find(':');
    // Without a colon the whole line is the field name and the value is empty.
    const std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // Just one space goes; further ones belong to the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        if (data_.size() + value.size() + 1 > max_event_bytes) {
            too_large_ = true;
            data_.clear();
            return;
        }
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        type_ = std::string(value);
    }
}

std::optional<StreamItem> interpret_event(const SseEvent& event) {
    if (event.type != "message") return std::nullopt;
    if (event.data == "[DONE]") return StreamItem{StreamItem::Kind::done, std::nullopt, {}};
    auto chunk = parse_object(event.data);
    if (!chunk) return failure("invalid stream data: not a JSON object");
    // Looked at before choices, so an error wins over content in the same object; a null error
    // counts as none.
    if (auto error = chunk->find("error"); error != chunk->end() && !error->is_null())
        return failure("stream " + describe(*error));
    StreamItem item;
    auto choices = chunk->find("choices");
    // From here on, an object lacking usable content is still a chunk, with content unset, and
    // does not end the stream.
    if (choices == chunk->end() || choices->is_null()) return item;
    if (!choices->is_array()) return failure("invalid stream data: choices is not an array");
    if (choices->empty() || !choices->front().is_object()) return item;
    const Json& first = choices->front();
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return item;
    auto content = delta->find("content");
    if (content != delta->end() && content->is_string()) item.content = content->get<std::string>();
    return item;
}

std::optional<std::string> describe_error_object(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return std::nullopt;
    auto error = object->find("error");
    if (error == object->end() || !error->is_object()) return std::nullopt;
    return describe(*error);
}

std::optional<std::string> error_object_type(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return std::nullopt;
    auto error = object->find("error");
    if (error == object->end() || !error->is_object()) return std::nullopt;
    auto type = error->find("type");
    if (type == error->end() || !type->is_string()) return std::nullopt;
    return type->get<std::string>();
}

void StreamDecoder::feed(std::string_view bytes, const std::function<void(StreamItem)>& on_item) {
    if (finished_) return;
    parser_.feed(bytes, [&](SseEvent event) {
        // The parser keeps delivering events left in the same buffer after the end, so they are
        // dropped here.
        if (finished_) return;
        auto item = interpret_event(event);
        if (!item) return;
        // Set before the callback runs, so finished() is already true when the last item is
        // handled.
        if (item->kind != StreamItem::Kind::chunk) finished_ = true;
        on_item(std::move(*item));
    });
    // The parser only raises a flag on overflow; it becomes a failure item here, unless the stream
    // had already ended.
    if (parser_.too_large() && !finished_) {
        finished_ = true;
        on_item(failure("invalid stream data: event too large"));
    }
}

}  // namespace tarnowick::ai
