/*
 * Walks XML text from front to back and hands it out as events, one for each call of next(). A due
 * End comes first, then a stored Eof or Error, and after that the byte at pos_ decides: "<" goes
 * to markup(), which picks a handler by prefix, anything else to text_or_reference(). Start tags
 * push their name on open_ and end tags pop it, which is how mismatched and unclosed elements are
 * found. Names and texts in events are views into the caller's text, which must outlive them.
 * resolve_references stands apart and decodes raw strings without touching the tokenizer's state.
 */
#include "import/xml_tokenizer.hpp"

#include "import/charset.hpp"
#include "import/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tarnowick::import::xml {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// substr clamps the length, so a tail shorter than prefix compares unequal instead of reading past
// the end; pos itself must not exceed text.size(), or substr throws.
bool starts_with(std::string_view text, std::size_t pos, std::string_view prefix) {
    return text.substr(pos, prefix.size()) == prefix;
}

// Characters that end an element or attribute name.
bool ends_name(char c) { return is_blank(c) || c == '/' || c == '>' || c == '='; }

}  // namespace

Tokenizer::Tokenizer(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {
    // Left in place, the byte-order mark would come out as a Text event before the first tag.
    if (starts_with(text_, 0, "\xEF\xBB\xBF")) pos_ = 3;
}

Event Tokenizer::fail(std::string description) {
    const std::size_t upto = std::min(pos_, text_.size());
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
    Event event;
    event.kind = EventKind::Error;
    event.error = fmt::format("{} at line {}", description, line);
    final_ = event;
    return event;
}

Event Tokenizer::next() {
    // Checked ahead of final_ and the end of the text: when the input is just "<a/>", pos_ is
    // already at the end while the End event is still due.
    if (pending_end_) {
        Event event;
        event.kind = EventKind::End;
        event.name = *std::exchange(pending_end_, std::nullopt);
        return event;
    }
    if (final_) return *final_;
    if (pos_ >= text_.size()) {
        // Names the innermost open element, the last one pushed.
        if (!open_.empty()) return fail(fmt::format("unexpected end of input inside <{}>", open_.back()));
        // A default Event has the kind Eof.
        final_ = Event{};
        return *final_;
    }
    return text_[pos_] == '<' ? markup() : text_or_reference();
}

Event Tokenizer::markup() {
    Event event;
    // Handles constructs that run to a fixed closing string. The search starts behind the opener,
    // so the dashes of "<!-->" cannot serve as the closing "-->" as well. pos_ moves only on
    // success, which keeps fail()'s line right.
    auto delimited = [&](std::size_t open_len, std::string_view close, EventKind kind,
                         std::string_view what) -> Event {
        const std::size_t end = text_.find(close, pos_ + open_len);
        if (end == std::string_view::npos) return fail(fmt::format("unterminated {}", what));
        event.kind = kind;
        event.text = text_.substr(pos_ + open_len, end - pos_ - open_len);
        pos_ = end + close.size();
        return event;
    };
    if (starts_with(text_, pos_, "<!--")) return delimited(4, "-->", EventKind::Comment, "comment");
    if (starts_with(text_, pos_, "<![CDATA[")) return delimited(9, "]]>", EventKind::CData, "CDATA section");
    if (starts_with(text_, pos_, "<!DOCTYPE")) return doctype();
    // Has to follow the three longer "<!" prefixes above, which it would otherwise swallow.
    if (starts_with(text_, pos_, "<!")) return fail("unknown markup after \"<!\"");
    if (starts_with(text_, pos_, "<?")) {
        // The character after "xml" is checked too, so that "<?xml-stylesheet ...?>" stays a
        // processing instruction.
        const bool is_xml = text_.size() >= pos_ + 5 && (text_.substr(pos_ + 2, 3) == "xml") &&
                            (text_.size() == pos_ + 5 || is_blank(text_[pos_ + 5]) || text_[pos_ + 5] == '?');
        return delimited(2, "?>", is_xml ? EventKind::Declaration : EventKind::ProcessingInstruction,
                         "processing instruction");
    }
    if (starts_with(text_, pos_, "</")) return end_tag();
    return start_tag();
}

Event Tokenizer::doctype() {
    // Skipped as one event, never interpreted: quotes and the internal subset's brackets
    // are tracked only to find the ">" that really ends it (a naive scan stops at the
    // first ">" inside the subset), and comments inside the subset may hold either.
    std::size_t i = pos_ + 9;
    int brackets = 0;
    while (i < text_.size()) {
        const char c = text_[i];
        // A quoted string is jumped as a whole, so a ">" or bracket inside it does not count.
        // Without a closing quote the loop ends and the declaration is reported as unterminated.
        if (c == '"' || c == '\'') {
            const std::size_t close = text_.find(c, i + 1);
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else if (brackets > 0 && starts_with(text_, i, "<!--")) {
            // An apostrophe in a comment, as in "don't", would otherwise open a quoted string and
            // hide the real end.
            const std::size_t close = text_.find("-->", i + 4);
            if (close == std::string_view::npos) break;
            i = close + 3;
        } else if (c == '[') {
            ++brackets, ++i;
        } else if (c == ']') {
            // Held at 0, since a negative count would keep a later ">" from ending the
            // declaration.
            brackets = std::max(0, brackets - 1), ++i;
        } else if (c == '>' && brackets == 0) {
            Event event;
            event.kind = EventKind::Doctype;
            event.text = text_.substr(pos_ + 9, i - pos_ - 9);
            pos_ = i + 1;
            return event;
        } else {
            ++i;
        }
    }
    return fail("unterminated document type declaration");
}

// Blanks may stand after the name but not before it: "</a >" closes a, while "</ a>" yields an
// empty name and is malformed.
Event Tokenizer::end_tag() {
    std::size_t i = pos_ + 2;
    const std::size_t name_start = i;
    while (i < text_.size() && !ends_name(text_[i])) ++i;
    const std::string_view name = text_.substr(name_start, i - name_start);
    while (i < text_.size() && is_blank(text_[i])) ++i;
    if (i >= text_.size()) return fail("unterminated end tag");
    if (name.empty() || text_[i] != '>') return fail("malformed end tag");
    if (open_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
    // The comparison is byte for byte, so case matters.
    if (open_.back() != name) return fail(fmt::format("end tag </{}> does not match <{}>", name, open_.back()));
    open_.pop_back();
    pos_ = i + 1;
    Event event;
    event.kind = EventKind::End;
    event.name = name;
    return event;
}

// Reads the whole tag with the local index i and stores it in pos_ only at the end, so each
// failure still reports the line of the "<".
Event Tokenizer::start_tag() {
    std::size_t i = pos_ + 1;
    const std::size_t name_start = i;
    while (i < text_.size() && !ends_name(text_[i])) ++i;
    const std::string_view name = text_.substr(name_start, i - name_start);
    if (name.empty()) return fail("\"<\" not followed by an element name");
    // Both containers are reused from tag to tag; clearing them here is what ends the validity of
    // the previous Start event's attributes.
    attributes_.clear();
    seen_.clear();
    bool empty_element = false;
    // Each pass skips blanks and then either ends the tag or takes one attribute. It always
    // advances, because the byte at i is then part of a name or an "=".
    for (;;) {
        while (i < text_.size() && is_blank(text_[i])) ++i;
        if (i >= text_.size()) return fail(fmt::format("unterminated start tag <{}>", name));
        if (text_[i] == '>') {
            ++i;
            break;
        }
        if (text_[i] == '/') {
            if (i + 1 < text_.size() && text_[i + 1] == '>') {
                empty_element = true;
                i += 2;
                break;
            }
            return fail(fmt::format("unexpected \"/\" in start tag <{}>", name));
        }
        Attribute attribute;
        const std::size_t attr_start = i;
        while (i < text_.size() && !ends_name(text_[i])) ++i;
        attribute.name = text_.substr(attr_start, i - attr_start);
        // j looks ahead for "=" while i stays behind the name. In <a b c="1"> no "=" follows b, so
        // b is marked malformed and the next pass reads c normally.
        std::size_t j = i;
        while (j < text_.size() && is_blank(text_[j])) ++j;
        if (j < text_.size() && text_[j] == '=') {
            ++j;
            while (j < text_.size() && is_blank(text_[j])) ++j;
            if (j < text_.size() && (text_[j] == '"' || text_[j] == '\'')) {
                // Only the same kind of quote closes the value; the other kind, ">" and "<" are
                // ordinary content.
                const std::size_t close = text_.find(text_[j], j + 1);
                if (close == std::string_view::npos)
                    return fail(fmt::format("unterminated attribute value in <{}>", name));
                attribute.value = text_.substr(j + 1, close - j - 1);
                i = close + 1;
            } else {
                // An unquoted value: skipped up to the next blank or the tag's end.
                attribute.malformed = true;
                while (j < text_.size() && !is_blank(text_[j]) && text_[j] != '>' && text_[j] != '/') ++j;
                i = j;
            }
        } else {
            attribute.malformed = true;  // a name without a value
        }
        // An "=" with no name before it ends up here, with or without a quoted value.
        if (attribute.name.empty()) attribute.malformed = true;
        // Only well-formed attributes enter seen_, so the first good one keeps its name and later
        // repeats are marked. In b=1 b="2" the second b is good, as the first was never recorded.
        if (!attribute.malformed && !seen_.insert(attribute.name).second) attribute.malformed = true;
        attributes_.push_back(attribute);
    }
    if (!empty_element) {
        // With a limit of 2, a third nested element fails. Empty elements are not counted, since
        // they never enter open_.
        if (open_.size() >= max_depth_) return fail(fmt::format("elements nested deeper than {}", max_depth_));
        open_.push_back(name);
    } else {
        // The End is left for the next call of next(); the name skips open_ because no end tag
        // will come to pop it.
        pending_end_ = name;
    }
    pos_ = i;
    Event event;
    event.kind = EventKind::Start;
    event.name = name;
    // The span is taken after the last push_back, which could have moved the vector's storage.
    event.attributes = attributes_;
    return event;
}

Event Tokenizer::text_or_reference() {
    Event event;
    if (text_[pos_] == '&') {
        // The scan for ";" gives up at a blank, "<" or another "&", so the "&" in "a & b;" is text
        // and not a reference named " b". "&;" has no name and is text as well.
        std::size_t i = pos_ + 1;
        while (i < text_.size() && text_[i] != ';' && text_[i] != '&' && text_[i] != '<' && !is_blank(text_[i])) ++i;
        if (i < text_.size() && text_[i] == ';' && i > pos_ + 1) {
            event.kind = EventKind::Reference;
            event.name = text_.substr(pos_ + 1, i - pos_ - 1);
            pos_ = i + 1;
            return event;
        }
    }
    // Plain text up to the next markup or reference; a bare "&" travels with it.
    std::size_t end = text_.find_first_of("<&", pos_ + 1);
    if (end == std::string_view::npos) end = text_.size();
    // The search began one byte after pos_, so at least one byte is consumed. "&a&lt;" gives the
    // text "&a" and then the reference lt.
    event.kind = EventKind::Text;
    event.text = text_.substr(pos_, end - pos_);
    pos_ = end;
    return event;
}

namespace {

// Takes what follows "&#": "x41" and "65" both give U+0041. Only a lower-case x selects base 16;
// with "X" the letter reaches the decimal parser and is refused.
std::optional<char32_t> numeric_reference(std::string_view digits) {
    unsigned base = 10;
    if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    const auto parsed = parse_digits(digits, base, 0x10FFFF);
    if (!parsed) return std::nullopt;
    const std::uint32_t value = *parsed;
    // Surrogates have no valid UTF-8 form, so they must not reach append_utf8.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

}  // namespace

// Goes over the text once and never looks at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::optional<std::string> resolve_references(std::string_view raw) {
    std::string out;
    // Enough for the result, because a reference is longer than the UTF-8 it stands for.
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        // Takes the nearest ";" however far off it is; in "a & b;" the name becomes " b", which
        // matches nothing, and the whole text is refused.
        const std::size_t semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return std::nullopt;
        const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (!name.empty() && name.front() == '#') {
            const auto c = numeric_reference(name.substr(1));
            if (!c) return std::nullopt;
            append_utf8(out, *c);
        } else {
            return std::nullopt;
        }
        i = semi + 1;
    }
    return out;
}

}  // namespace tarnowick::import::xml
