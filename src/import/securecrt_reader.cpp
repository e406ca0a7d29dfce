// SecureCRT's XML settings export: under the key named "Sessions", nested keys are
// folders and sessions; a session's values are string and dword elements named by their
// name attribute. Driven by the pull tokenizer, one pass.

#include "import/readers.hpp"
#include "import/text.hpp"

#include <fmt/core.h>

namespace tarnowick::import {

namespace {

// Values gathered for the key being read. An unset member means no usable value was found; end_key
// then decides between a default and no candidate.
struct SessionValues {
    std::optional<std::string> host;
    std::optional<std::string> username;
    std::optional<std::string> protocol;
    std::optional<std::string> key_path;
    std::optional<std::uint16_t> port;
};

// One reader serves one document, since run moves the result out and leaves the counters as they
// are. start and end keep a stack of open keys plus the values of the innermost one, and a
// candidate is made when its key closes.
class SecureCrtReader {
public:
    ReaderResult run(std::string_view text) {
        xml::Tokenizer tokenizer(text);
        for (;;) {
            const xml::Event event = tokenizer.next();
            if (event.kind == xml::EventKind::Text) {
                if (collecting_) raw_.append(event.text);
                continue;
            }
            if (event.kind == xml::EventKind::Reference) {
                // The reference goes back to its source form and joins the text around it, so the
                // piece is resolved once as a whole: "a", "amp" and "b" become "a&amp;b", then
                // "a&b".
                if (collecting_) raw_.append("&").append(event.name).append(";");
                continue;
            }
            // Must run before end, which reads value_; otherwise the text just before the closing
            // tag would be missing.
            flush_raw();
            if (event.kind == xml::EventKind::Eof) break;
            if (event.kind == xml::EventKind::Error) {
                result_.warnings.push_back(fmt::format("XML parse error: {}", event.error));
                break;
            }
            if (event.kind == xml::EventKind::Start && !start(event)) {
                result_.warnings.emplace_back("XML file too complex (possible XML bomb)");
                break;
            }
            if (event.kind == xml::EventKind::End) end(event.name);
        }
        if (non_ssh_ > 0)
            result_.warnings.push_back(fmt::format("{} non-SSH sessions skipped (non-SSH2 protocol)", non_ssh_));
        return std::move(result_);
    }

private:
    // Raw text becomes value text only once another event arrives; a piece with a
    // reference that does not resolve is dropped whole.
    void flush_raw() {
        if (collecting_ && !raw_.empty()) {
            if (auto resolved = xml::resolve_references(raw_)) value_ += *resolved;
        }
        raw_.clear();
    }

    // false: a limit was passed.
    bool start(const xml::Event& event) {
        // Both counters include elements outside "Sessions". The limits are inclusive: depth 50
        // passes, 51 stops the reader.
        if (++depth_ > securecrt_max_depth) return false;
        if (++elements_ > securecrt_max_elements) return false;
        if (event.name == "key") {
            const std::string_view name = attr_name(event);
            // The outer "Sessions" key is not put on keys_, so folder paths start below it. A key
            // of that name met further down is an ordinary folder or session.
            if (name == "Sessions" && !inside_) {
                inside_ = true;
                keys_.clear();
            } else if (inside_) {
                keys_.emplace_back(name);
                // The child starts with no values, so it cannot inherit a host or port from the
                // key around it.
                current_ = {};
            }
        } else if (inside_ && (event.name == "string" || event.name == "dword")) {
            (event.name == "string" ? open_string_ : open_dword_) = std::string(attr_name(event));
            value_.clear();
            collecting_ = true;
        }
        return true;
    }

    void end(std::string_view element) {
        if (depth_ > 0) --depth_;
        if (element == "string") {
            if (open_string_) store_string(*open_string_, std::string(trim(value_)));
            stop_collecting(open_string_);
        } else if (element == "dword") {
            if (open_dword_ && *open_dword_ == "[SSH2] Port") {
                // Decimal is tried first, hexadecimal only when that fails: "22" gives 22, while
                // "08ae" stops at the "a" and is then read as 2222. If both fail, as for "70000",
                // the port stays unset and end_key uses 22.
                const std::string_view v = trim(value_);
                auto port = parse_u16(v);
                if (!port) port = parse_u16_hex(v);
                current_.port = port;
            }
            stop_collecting(open_dword_);
        } else if (element == "key" && inside_) {
            // With no nested key open, this closing tag belongs to "Sessions" itself.
            if (keys_.empty()) {
                inside_ = false;
                return;
            }
            end_key();
        }
    }

    void stop_collecting(std::optional<std::string>& open_name) {
        value_.clear();
        open_name.reset();
        collecting_ = false;
    }

    void store_string(const std::string& name, std::string v) {
        if (name == "Hostname") {
            current_.host = std::move(v);
        } else if (name == "Username") {
            current_.username = std::move(v);
        } else if (name == "Protocol Name") {
            current_.protocol = std::move(v);
        } else if ((name == "Identity Filename" || name == "Identity Filename V2") && !v.empty()) {
            current_.key_path = std::move(v);
        }
    }

    // A key with a host is a session; one without is a folder and yields no candidate. After the
    // pop keys_ holds just the parents, so Sessions/Work/web gives the candidate "web" with the
    // folder path {"Work"}.
    void end_key() {
        const std::string name = std::move(keys_.back());
        keys_.pop_back();
        if (current_.host && !current_.host->empty() && name != "Default") {
            const auto& protocol = current_.protocol;
            // A missing or empty protocol counts as SSH2, and the comparison is case-sensitive.
            // Sessions of other protocols are only counted, for the single warning at the end of
            // run.
            if (!protocol || protocol->empty() || *protocol == "SSH2") {
                ImportCandidate candidate;
                candidate.name = name;
                candidate.host = *current_.host;
                candidate.port = current_.port.value_or(22);
                candidate.username = current_.username.value_or("");
                candidate.auth_type = current_.key_path ? "key" : "password";
                candidate.key_path = current_.key_path;
                candidate.folder_path = keys_;
                candidate.source_format = std::string(format_name(ImportFormat::SecureCRT));
                result_.candidates.push_back(std::move(candidate));
            } else if (non_ssh_ < UINT32_MAX) {
                ++non_ssh_;
            }
        }
        // Done for folders too, so that values of a closed child are not taken for its parent's
        // when that closes next.
        current_ = {};
    }

    ReaderResult result_;
    std::size_t depth_ = 0;
    std::size_t elements_ = 0;
    bool inside_ = false;
    std::vector<std::string> keys_;
    SessionValues current_;
    std::optional<std::string> open_string_;
    std::optional<std::string> open_dword_;
    bool collecting_ = false;
    std::string raw_;
    std::string value_;
    std::uint32_t non_ssh_ = 0;
};

}  // namespace

std::string_view attr_name(const xml::Event& start) {
    for (const auto& attribute : start.attributes)
        if (!attribute.malformed && attribute.name == "name") return attribute.value;
    return {};
}

ReaderResult parse_securecrt(std::string_view text) { return SecureCrtReader().run(text); }

}  // namespace tarnowick::import
