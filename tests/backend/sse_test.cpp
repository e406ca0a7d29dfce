// The incremental event-stream reader and what its events mean to the chat; the request body.
#include "ai/llm_client.hpp"
#include "ai/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarnowick;
using ai::StreamItem;

namespace {

// One item as a comparable line: "chunk:<content>", "chunk", "done" or "failure:<text>".
std::string show(const StreamItem& item) {
    // Content is optional, and the two forms keep that visible: a chunk without content shows as
    // "chunk", one with an empty string as "chunk:".
    switch (item.kind) {
    case StreamItem::Kind::chunk: return item.content ? "chunk:" + *item.content : "chunk";
    case StreamItem::Kind::done: return "done";
    case StreamItem::Kind::failure: return "failure:" + item.error;
    }
    return "?";
}

// One decoder takes the pieces in order, so whatever it holds of an unfinished line or event
// carries over to the next piece. Nothing tells it that the input has ended, which is why an event
// without its closing blank line yields no item.
std::vector<std::string> decode(const std::vector<std::string>& pieces) {
    ai::StreamDecoder decoder;
    std::vector<std::string> out;
    for (const auto& piece : pieces) decoder.feed(piece, [&](StreamItem item) { out.push_back(show(item)); });
    return out;
}

std::string chunk(const std::string& content) {
    return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" + content +
           "}}]}";
}

}  // namespace

TEST(StreamDecoder, EventsAndTheirMeaning) {
    struct Case {
        std::string name;
        std::string stream;
        std::vector<std::string> items;
    };
    // Each stream is fed in one piece. A blank line ends an event, and after "done" or a failure
    // the rest of the input is ignored. One space after the colon belongs to the syntax and any
    // more is data, so "data: [DONE] " carries a trailing blank, misses the end marker and fails
    // as JSON.
    const std::vector<Case> cases = {
        {"content chunks then the end marker",
         "data: " + chunk(R"("Hel")") + "\n\ndata: " + chunk(R"("lo")") + "\n\ndata: [DONE]\n\n",
         {"chunk:Hel", "chunk:lo", "done"}},
        {"nothing is read after the end marker",
         "data: [DONE]\n\ndata: " + chunk(R"("late")") + "\n\ndata: junk\n\n", {"done"}},
        {"CRLF and lone CR line ends", "data: " + chunk(R"("a")") + "\r\n\r\ndata: " + chunk(R"("b")") + "\r\rdata: [DONE]\r\n\r\n",
         {"chunk:a", "chunk:b", "done"}},
        {"comments and blank lines are no items", ": keep-alive\n\n\n\n:\ndata: [DONE]\n\n", {"done"}},
        {"a leading byte-order mark is skipped", "\xEF\xBB\xBF" "data: [DONE]\n\n", {"done"}},
        {"no blank after the colon", "data:" + chunk(R"("x")") + "\n\n", {"chunk:x"}},
        {"data lines join with a line feed", "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"j\"}}]}\n\n",
         {"chunk:j"}},
        {"other event types are ignored", "event: ping\ndata: {}\n\nevent: message\ndata: [DONE]\n\n", {"done"}},
        {"the event type lasts one event", "event: ping\ndata: {}\n\ndata: [DONE]\n\n", {"done"}},
        {"an event without data dispatches nothing", "event: message\n\ndata: [DONE]\n\n", {"done"}},
        {"a last event without its blank line is dropped", "data: [DONE]", {}},
        {"chunks without content", R"(data: {"choices":[]})" "\n\n" R"(data: {"usage":{"total_tokens":5}})" "\n\n"
         R"(data: {"choices":[{"delta":{"role":"assistant"}}]})" "\n\n" R"(data: {"choices":[{"delta":{"content":null}}]})" "\n\n",
         {"chunk", "chunk", "chunk", "chunk"}},
        {"only the first choice counts",
         R"(data: {"choices":[{"delta":{}},{"delta":{"content":"second"}}]})" "\n\n", {"chunk"}},
        {"data that is not a JSON object", "data: hello\n\n", {"failure:invalid stream data: not a JSON object"}},
        {"an array is not a chunk", "data: [1]\n\n", {"failure:invalid stream data: not a JSON object"}},
        {"the end marker must be exact", "data: [DONE] \n\n", {"failure:invalid stream data: not a JSON object"}},
        {"choices that is not an array", R"(data: {"choices":{}})" "\n\n",
         {"failure:invalid stream data: choices is not an array"}},
        {"an error object in the stream leaves its message out",
         R"(data: {"error":{"message":"key sk-abc is wrong","type":"rate_limit_exceeded","code":429}})" "\n\n",
         {"failure:stream error object type=rate_limit_exceeded code=429"}},
        {"an error that is no object", R"(data: {"error":"overloaded"})" "\n\n", {"failure:stream error object"}},
        {"nothing after a failure", "data: oops\n\ndata: [DONE]\n\n", {"failure:invalid stream data: not a JSON object"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode({c.stream}), c.items) << c.name;
}

TEST(StreamDecoder, BytesSplitAnywhereGiveTheSameItems) {
    const std::string stream = "\xEF\xBB\xBF: comment\r\n\r\nevent: ping\r\ndata: {}\r\n\r\ndata: " + chunk(R"("caf\u00e9 ")") +
                               "\r\rdata: {\"choices\":\r\ndata: [{\"delta\":{\"content\":\"\xE2\x82\xAC\"}}]}\n\n"
                               "data: [DONE]\r\n\r\n";
    const std::vector<std::string> expected = {"chunk:caf\xC3\xA9 ", "chunk:\xE2\x82\xAC", "done"};
    // The uncut stream has to pass first; a later mismatch is then down to the split alone.
    ASSERT_EQ(decode({stream}), expected);
    // The first and last cuts feed an empty piece, which must change nothing. A cut between CR and
    // LF must still count as one line end. Otherwise the LF after "event: ping" would look like a
    // blank line, the type would be forgotten, and "data: {}" would show up as an extra "chunk".
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(decode({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // Single bytes also split a character or a line end over more than two calls, which the cuts
    // above cannot do.
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(decode(bytes), expected);
}

TEST(StreamDecoder, AnOversizedEventFailsTheStream) {
    ai::StreamDecoder decoder;
    std::vector<std::string> out;
    // The data has no line end, so the event never completes. The size limit must therefore act on
    // what is still being collected, not when an event is handed out.
    const std::string piece(64 * 1024, 'x');
    decoder.feed("data: ", [&](StreamItem item) { out.push_back(show(item)); });
    // The loop stops at the first item. If no limit acted, it would end just past max_event_bytes,
    // and the comparison below would fail instead of the loop running on.
    for (std::size_t sent = 0; sent <= ai::SseParser::max_event_bytes && out.empty(); sent += piece.size())
        decoder.feed(piece, [&](StreamItem item) { out.push_back(show(item)); });
    EXPECT_EQ(out, std::vector<std::string>{"failure:invalid stream data: event too large"});
    EXPECT_TRUE(decoder.finished());
}

TEST(ErrorObject, TypeAndCodeButNeverTheMessage) {
    // An error message may quote the key it complains about, so only the type and the code are
    // passed on. Null means that there is no error object at all; an object with neither type nor
    // code still gives the plain "error object".
    EXPECT_EQ(ai::describe_error_object(R"({"error":{"message":"sk-secret","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})"),
              "error object type=insufficient_quota code=insufficient_quota");
    EXPECT_EQ(ai::describe_error_object(R"({"error":{"message":"m"}})"), "error object");
    EXPECT_EQ(ai::describe_error_object("<html>Too many</html>"), std::nullopt);
    EXPECT_EQ(ai::describe_error_object(R"({"detail":"x"})"), std::nullopt);
    EXPECT_EQ(ai::error_object_type(R"({"error":{"type":"insufficient_quota"}})"), "insufficient_quota");
    EXPECT_EQ(ai::error_object_type(R"({"error":{"code":1}})"), std::nullopt);
}

TEST(RequestBody, ExactlyTheFourMembersWithTheFloatAsItReads) {
    // 0.3f widened to double is about 0.3000000119, so writing the double would put those digits
    // in the body. The number must be printed as the float reads, as 0.3.
    ai::ChatRequest request{"gpt-4o", {{ai::ApiRole::system, "sys"}, {ai::ApiRole::user, "hi \"you\""}, {ai::ApiRole::assistant, "ok"}}, 0.3f};
    EXPECT_EQ(ai::request_body(request, true),
              R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi \"you\""},)"
              R"({"role":"assistant","content":"ok"}],"model":"gpt-4o","temperature":0.3,"stream":true})");
    request.temperature = 2.0f;
    // Without streaming the member is left out, not written as false. A whole number keeps its
    // ".0".
    EXPECT_EQ(ai::request_body(request, false),
              R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi \"you\""},)"
              R"({"role":"assistant","content":"ok"}],"model":"gpt-4o","temperature":2.0})");
}

TEST(Backoff, EachWaitLiesBetweenHalfAndOneAndAHalfBases) {
    const std::chrono::milliseconds base{1000};
    bool below = false;
    bool above = false;
    // If the waits are spread evenly over 500 to 1500 ms, about 30 in 100 fall below 800 and as
    // many above 1200. Missing either side in 2000 draws is then practically impossible, so the
    // final check does not depend on luck.
    for (int i = 0; i < 2000; ++i) {
        auto wait = ai::backoff_wait(base);
        EXPECT_GE(wait.count(), 500);
        EXPECT_LE(wait.count(), 1500);
        below = below || wait.count() < 800;
        above = above || wait.count() > 1200;
    }
    EXPECT_TRUE(below && above) << "the waits are drawn, not fixed";
}
