// The cl100k_base token counter on any bytes (terminal output and prompts). Beyond "no crash":
// - decoding the tokens of any bytes gives the bytes back, and for valid UTF-8 the checked
//   decode gives the text back;
// - the count is the number of tokens;
// - CPU time stays near-linear on long runs: the input's own pattern repeated 16 times over
//   may cost at most a few times 16 as much (the merge of one long piece is n log n).

#include "ai/tokenizer.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>

namespace {

namespace ai = tarnowick::ai;

constexpr const char* target = "tokenizer";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ai::Tokenizer& tokenizer = ai::get_tokenizer();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto tokens = tokenizer.encode(text);
    CHECK(tokens.size() <= size, "more tokens than bytes");
    CHECK(tokenizer.count(text) == tokens.size(), "count differs from the tokens");
    CHECK(tokenizer.decode_bytes(tokens) == text, "decoded bytes differ from the input");
    const bool valid = tarnowick::fuzz::is_utf8(text);
    CHECK(ai::is_valid_utf8(text) == valid, "UTF-8 check disagrees");
    const auto decoded = tokenizer.decode(tokens);
    CHECK(decoded.has_value() == valid, "checked decode accepts exactly the valid texts");
    if (valid) CHECK(*decoded == text, "decode of encode differs");

    // Long pieces cost about a microsecond a byte, so the texts are kept shorter here.
    tarnowick::fuzz::check_growth(target, text, [&](std::string_view t) { (void)tokenizer.encode(t); }, 512);
    return 0;
}
