// The event-stream decoder of streamed chat answers. Beyond "no crash":
// - the items do not depend on how the bytes are cut: the whole input at once, the input in
//   pieces cut at points taken from its hash, and (for short inputs) one byte at a time all
//   give the same items;
// - a done or a failure item is the last item, and there is at most one of them;
// - CPU time grows linearly with the input (the input's own pattern repeated 16 times over).

#include "ai/sse.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ai = tarnowick::ai;
using tarnowick::fuzz::Rng;

constexpr const char* target = "sse";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

std::string show(const ai::StreamItem& item) {
    switch (item.kind) {
    case ai::StreamItem::Kind::chunk: return item.content ? "c:" + *item.content : "c";
    case ai::StreamItem::Kind::done: return "d";
    case ai::StreamItem::Kind::failure: return "f:" + item.error;
    }
    return "?";
}

std::vector<std::string> decode(const std::vector<std::string_view>& pieces) {
    ai::StreamDecoder decoder;
    std::vector<std::string> out;
    for (auto piece : pieces) decoder.feed(piece, [&](ai::StreamItem item) { out.push_back(show(item)); });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto whole = decode({text});

    for (std::size_t i = 0; i < whole.size(); ++i) {
        const bool ends = whole[i] == "d" || whole[i].starts_with("f:");
        if (ends) CHECK(i + 1 == whole.size(), "an item after the end of the stream");
    }

    Rng rng(tarnowick::fuzz::hash_of(text));
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = 1 + rng.below(std::min<std::size_t>(size - at, 64));
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    CHECK(decode(pieces) == whole, "cutting the bytes changed the items");
    if (size <= 4096) {
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(text.substr(i, 1));
        CHECK(decode(bytes) == whole, "bytes one at a time changed the items");
    }

    tarnowick::fuzz::check_growth(target, text, [](std::string_view t) { (void)decode({t}); });
    return 0;
}
