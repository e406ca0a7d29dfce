// The XML tokenizer on arbitrary text. Beyond "no crash":
// - it terminates, its views lie inside the input, every end tag pairs with the open start
//   tag, nesting stays within its bound and a final event repeats;
// - end of input is reported only with every element closed;
// - resolved references are valid UTF-8.
// The SecureCRT reader on top of it has a target of its own (import_securecrt).

#include "import/charset.hpp"
#include "import/xml_tokenizer.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <vector>

namespace {

using namespace tarnowick::import;

constexpr const char* target = "import_xml";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void tokenize(std::string_view raw) {
    constexpr std::size_t max_depth = 64;
    xml::Tokenizer tokenizer(raw, max_depth);
    std::vector<std::string_view> open;
    // Every event but an empty element's End consumes input, so this bounds a run.
    const std::size_t max_events = 2 * raw.size() + 2;
    for (std::size_t events = 0;; ++events) {
        CHECK(events <= max_events, "the tokenizer terminates");
        const xml::Event e = tokenizer.next();
        CHECK(inside(e.name, raw) && inside(e.text, raw), "views lie inside the input");
        if (e.kind == xml::EventKind::Start) {
            open.push_back(e.name);
            CHECK(open.size() <= max_depth + 1, "depth bound");
            for (const auto& a : e.attributes) CHECK(inside(a.name, raw) && inside(a.value, raw), "attribute views");
        } else if (e.kind == xml::EventKind::End) {
            CHECK(!open.empty() && open.back() == e.name, "an end pairs with its start");
            open.pop_back();
        } else if (e.kind == xml::EventKind::Text) {
            if (auto resolved = xml::resolve_references(decode_utf8(e.text)))
                CHECK(tarnowick::fuzz::is_utf8(*resolved), "resolved text is UTF-8");
        } else if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) {
            CHECK(e.kind != xml::EventKind::Eof || open.empty(), "end of input only with every element closed");
            const xml::Event again = tokenizer.next();
            CHECK(again.kind == e.kind && again.error == e.error, "a final event repeats");
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    tokenize(raw);
    tarnowick::fuzz::check_growth(target, raw, [](std::string_view text) { tokenize(text); });
    return 0;
}
