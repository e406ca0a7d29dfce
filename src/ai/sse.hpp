#pragma once
// The streamed answer of a chat-completions endpoint, read incrementally: server-sent events
// after the WHATWG event-stream rules (lines end at CRLF, LF or CR; a leading BOM is skipped;
// ":" lines are comments; data lines join with LF; a blank line dispatches), then each
// event's data read as a chunk object, the "[DONE]" end marker or an error object.
// Departures: the stream ends at "[DONE]" and everything after it is ignored; an event
// beyond max_event_bytes fails the stream instead of growing without bound.
// Pure: no asio, no I/O; bytes may arrive split anywhere.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::ai {

// One dispatched server-sent event.
struct SseEvent {
    std::string type;  // "message" unless an event field said otherwise
    std::string data;
};

class SseParser {
public:
    // An event's data, or a line, beyond this fails the stream. A chunk carries a few
    // tokens; the whole answer is capped far below this.
    static constexpr std::size_t max_event_bytes = 8 * 1024 * 1024;

    // Parses bytes and calls on_event for every event they complete, in order. After a
    // failure (too_large()) it ignores everything.
    void feed(std::string_view bytes, const std::function<void(SseEvent)>& on_event);
    bool too_large() const { return too_large_; }

private:
    void line(std::string_view text, const std::function<void(SseEvent)>& on_event);

    std::string pending_;      // the unfinished line
    std::string data_;
    std::string type_;
    bool seen_first_byte_ = false;
    bool bom_checked_ = false;
    bool after_cr_ = false;    // a CR ended the last line: an LF right after belongs to it
    bool too_large_ = false;
};

// What one event of the stream means to the chat.
struct StreamItem {
    enum class Kind { chunk, done, failure };
    Kind kind = Kind::chunk;
    // chunk: the first choice's delta content, when it carries one.
    std::optional<std::string> content;
    // failure: the client's own description of it (never shown to the user).
    std::string error;
};

// nullopt for an event of another type than "message" (the stream ignores it).
std::optional<StreamItem> interpret_event(const SseEvent& event);

// The description of a failure answer's error object: "type=<type> code=<code>" for the
// members present (the message is left out: providers echo parts of the key in it); nothing
// when body is not an object holding an error object.
std::optional<std::string> describe_error_object(std::string_view body);
// The error object's `type` member, when body holds an error object with a text type.
std::optional<std::string> error_object_type(std::string_view body);

// The parser and the interpretation together: bytes in, items out, nothing after the
// first done or failure.
class StreamDecoder {
public:
    void feed(std::string_view bytes, const std::function<void(StreamItem)>& on_item);
    // The stream is over (its done or failure has been given).
    bool finished() const { return finished_; }

private:
    SseParser parser_;
    bool finished_ = false;
};

}  // namespace tarnowick::ai
