#pragma once
// Strict typed reading of JSON values, with the reader's error texts:
// "invalid type: string \"80\", expected u32", "invalid value: integer `-1`, expected u32",
// "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected `A` or `B`".
// Reading a text (read_text, parse_document) adds " at line L column C" to every message;
// reading an already decoded value (read) names no position. Pure: no asio.

#include "runtime/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnowick::models::json {

using Json = nlohmann::json;

// Line from 1; column from 1 for a byte of that line, 0 before its first byte.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// First and last byte of a value.
struct Span {
    Position start;
    Position end;
};

// A parsed text that still knows where each of its values stood.
class Document {
public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    // A copy would map positions to the original's values.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Json& root() const { return root_; }
    Json take_root() && { return std::move(root_); }
    // nullopt for a value that is not part of this document.
    std::optional<Span> span_of(const Json& value) const;

private:
    friend class Parser;
    Json root_;
    Span root_span_;
    // Nodes inside containers keep their address when the document moves: nlohmann keeps
    // containers on the heap. The root is looked up by identity instead.
    std::unordered_map<const Json*, Span> spans_;
};

// Values nested deeper than this are refused: a hostile text cannot exhaust the stack.
inline constexpr std::size_t max_depth = 128;

// A key given twice in one object: refused (every stored record), or the later value
// replaces the earlier one, as most JSON readers do (files meant for hand editing).
enum class DuplicateKeys { reject, keep_last };

// Parses one JSON text: a byte-order mark, a key given twice in one object (unless
// duplicates says to keep the last), text that is not UTF-8 and anything but whitespace
// after the value are refused.
Result<Document> parse_document(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::reject);
Result<Json> parse_strict(std::string_view text);

// What a value is, as the error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `80.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Json& value);

// While a text is being read (read_text), these add the position of the value concerned.
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value_integer(const Json& found, std::string_view expected);
Error unknown_variant(const Json& found, std::string_view variant, std::string_view expected);
Error missing_field(std::string_view key);
// The same, positioned at the end of the object that lacks the key.
Error missing_field(const Json& object, std::string_view key);
Error duplicate_field(const Json& at, std::string_view key);
// Any other message about a value, positioned like the ones above.
Error error_at(const Json& value, std::string message);

namespace detail {

// Makes the error helpers above position their messages within doc, for this thread,
// for the life of the scope. Scopes nest.
class PositionScope {
public:
    explicit PositionScope(const Document& doc);
    ~PositionScope();
    PositionScope(const PositionScope&) = delete;
    PositionScope& operator=(const PositionScope&) = delete;

private:
    const Document* previous_;
};

}  // namespace detail

template <typename T>
struct Reader;

// Reads a decoded value (a command argument): no positions.
template <typename T>
Result<T> read(const Json& value) {
    return Reader<T>::read(value);
}

// Reads a whole text as T with exactly the rules of read(), adding positions.
template <typename T>
Result<T> read_text(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::reject) {
    TARNOWICK_TRY(Document doc, parse_document(text, duplicates));
    detail::PositionScope scope(doc);
    return Reader<T>::read(doc.root());
}

template <>
struct Reader<std::string> {
    static Result<std::string> read(const Json& value);
};
template <>
struct Reader<bool> {
    static Result<bool> read(const Json& value);
};
template <>
struct Reader<std::uint32_t> {
    static Result<std::uint32_t> read(const Json& value);
};
template <>
struct Reader<std::uint16_t> {
    static Result<std::uint16_t> read(const Json& value);
};
template <>
struct Reader<std::int32_t> {
    static Result<std::int32_t> read(const Json& value);
};
template <>
struct Reader<std::uint64_t> {
    static Result<std::uint64_t> read(const Json& value);
};
// Any JSON number, rounded to the nearest float; one beyond the float range becomes infinity.
template <>
struct Reader<float> {
    static Result<float> read(const Json& value);
};
template <>
struct Reader<std::vector<std::string>> {
    static Result<std::vector<std::string>> read(const Json& value);
};

// null reads as "not given".
template <typename T>
struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value) {
        if (value.is_null()) return std::optional<T>();
        TARNOWICK_TRY(T inner, Reader<T>::read(value));
        return std::optional<T>(std::move(inner));
    }
};

// A JSON array of records.
template <typename T>
Result<std::vector<T>> read_array(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        TARNOWICK_TRY(T element, Reader<T>::read(item));
        out.push_back(std::move(element));
    }
    return out;
}

// Field access inside a record object: a missing key is "missing field `key`".
template <typename T>
Result<T> field(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return missing_field(object, key);
    return Reader<T>::read(*it);
}

// An optional field: missing or null both give nullopt.
template <typename T>
Result<std::optional<T>> optional_field(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::optional<T>();
    return Reader<std::optional<T>>::read(*it);
}

}  // namespace tarnowick::models::json
