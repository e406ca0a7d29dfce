#pragma once
// A small pull tokenizer for XML exports (SecureCRT). Deliberately not a full XML
// parser: it never interprets a document type declaration, so no entity is ever
// defined, expanded or fetched (no entity bombs, no external entities). Departures from
// XML 1.0, all on purpose:
//   - an "&" that does not begin a reference is passed on as text;
//   - references are reported raw (Reference events, attribute values as written) and
//     resolved only by resolve_references, which knows the five predefined entities and
//     numeric references;
//   - a malformed attribute (a repeated name, no quoted value) is marked, not an error;
//   - element names are any run of characters up to blank, "/" or ">".
// End tags must match their start tags, nesting is bounded, and input that ends inside
// markup or an open element is an error. Pure: no asio; it owns no copy of the text.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnowick::import::xml {

enum class EventKind {
    Start,        // name, attributes; an empty-element tag is a Start followed by an End
    End,          // name
    Text,         // text, untrimmed
    Reference,    // name: what stands between "&" and ";"
    CData,        // text: the section's content
    Comment,      // text
    Declaration,  // text: everything between "<?" and "?>" of "<?xml ...?>"
    ProcessingInstruction,
    Doctype,      // text: the whole declaration after "<!DOCTYPE", internal subset included
    Eof,
    Error,        // error: the description, with its line
};

struct Attribute {
    std::string_view name;
    std::string_view value;  // raw, without the quotes
    bool malformed = false;  // a repeated name, or no "=" and quoted value
};

struct Event {
    EventKind kind = EventKind::Eof;
    std::string_view name;
    std::string_view text;
    std::span<const Attribute> attributes;  // valid until the next call of next()
    std::string error;
};

class Tokenizer {
public:
    // Deeper nesting is an error; the readers stop far earlier, this bounds the
    // tokenizer's own stack of open elements.
    static constexpr std::size_t default_max_depth = 1000;

    explicit Tokenizer(std::string_view text, std::size_t max_depth = default_max_depth);

    // The next event. After Eof or an Error every further call returns that again.
    Event next();

private:
    Event markup();
    Event start_tag();
    Event end_tag();
    Event text_or_reference();
    Event doctype();
    Event fail(std::string description);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;
    std::vector<std::string_view> open_;
    std::vector<Attribute> attributes_;
    std::unordered_set<std::string_view> seen_;
    std::optional<std::string_view> pending_end_;
    std::optional<Event> final_;
};

// Raw text with its references resolved: &lt; &gt; &amp; &quot; &apos;, &#N; and &#xH;.
// nullopt when any "&" does not begin one of them: an unknown entity, an "&" without its
// ";", or a code point that is 0, a surrogate or above U+10FFFF.
std::optional<std::string> resolve_references(std::string_view raw);

}  // namespace tarnowick::import::xml
