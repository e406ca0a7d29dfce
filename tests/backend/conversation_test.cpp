// Chat history and token budget of one tab's AI conversation.
#include "ai/conversation.hpp"
#include "ai/tokenizer.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace ai = tarnowick::ai;

namespace {

// Expected results are built from these literals instead of constants of the code under test, so a
// changed byte in the wrapping fails a comparison. head and marker end with a line feed, so what
// follows them starts on its own line; tail begins with one and ends with a blank line ahead of
// the user's message.
const std::string head = "[Terminal Context]\n";
const std::string tail = "\n[End Context]\n\n";
const std::string marker = "...[earlier output truncated]\n";
// Follows the last kept token of a message shortened for sending, with no line feed in between.
const std::string cut = "... [truncated]";

// "a a a ...": exactly n tokens (checked where it matters).
std::string tokens_of(char letter, std::size_t n) {
    // The first letter has no blank before it and each later one brings its own, so n = 3 gives "a
    // a a" and n = 0 an empty string.
    std::string s = n > 0 ? std::string(1, letter) : "";
    for (std::size_t i = 1; i < n; ++i) s += std::string(" ") + letter;
    return s;
}
std::string tokens_of_a(std::size_t n) { return tokens_of('a', n); }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// The cut rules written the slow, literal way, as an oracle for the real ones.
std::string literal_tail(const std::vector<std::uint32_t>& ids, std::size_t keep) {
    // Drops tokens from the front one by one until the rest decodes, which yields the longest
    // decodable tail of at most keep tokens. keep must not exceed ids.size(): the unsigned
    // subtraction would wrap, the loop would not run and the result would be empty.
    const auto& tok = ai::get_tokenizer();
    for (std::size_t first = ids.size() - keep; first < ids.size(); ++first) {
        if (auto text = tok.decode(std::span(ids).subspan(first))) return *text;
    }
    return {};
}
std::string literal_head(const std::vector<std::uint32_t>& ids, std::size_t keep) {
    // Shortens the prefix from its end until it decodes. keep must not exceed ids.size(), a
    // precondition of span::first, and the k > 0 test ends the loop before the unsigned counter
    // can wrap.
    const auto& tok = ai::get_tokenizer();
    for (std::size_t k = keep; k > 0; --k) {
        if (auto text = tok.decode(std::span(ids).first(k))) return *text;
    }
    return {};
}

// The rows follow B = max(256, C - 114 - min(C / 4, 1000)) in integer division. C = 1024 gives
// 1024 - 114 - 256 = 654; C = 300 gives 111, which is raised to 256. 3999 and 4000 share 2886
// because 3999 / 4 rounds down to 999. For the smallest C the subtraction would go below zero,
// which an unsigned type turns into a huge number.
TEST(ConversationBudget, FollowsTheContextSizeTable) {
    // The rows above the floor of 256 have this count built in, so an edited prompt stops the test
    // here instead of producing a list of wrong budgets.
    ASSERT_EQ(ai::count_tokens(ai::ConversationManager(0).system_prompt()), 114u);
    const struct {
        std::uint32_t c;
        std::size_t b;
    } cases[] = {
        {0, 256},         {1, 256},         {256, 256},           {300, 256},         {500, 261},
        {1000, 636},      {1024, 654},      {3000, 2136},         {3999, 2886},       {4000, 2886},
        {5000, 3886},     {32000, 30886},   {128000, 126886},     {2000000, 1998886}, {4294967295u, 4294966181u},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::ConversationManager(c.c).budget(), c.b) << "C = " << c.c;
}

TEST(ConversationBudget, SystemPromptIsTheFixedText) {
    const ai::ConversationManager conv(4000);
    const auto prompt = conv.system_prompt();
    EXPECT_EQ(prompt.size(), 531u);
    EXPECT_TRUE(prompt.starts_with("You are a Linux/Unix terminal assistant embedded in an SSH client application.\n"));
    EXPECT_TRUE(prompt.ends_with("\n- When unsure, ask for clarification rather than guessing"));
    EXPECT_NE(prompt.find("\n\nRules:\n"), std::string_view::npos);
    EXPECT_EQ(conv.max_context_tokens(), 4000u);
    // The system prompt is kept apart from the history, so a new conversation has no messages.
    EXPECT_TRUE(conv.messages().empty());
}

// Messages leave from the oldest end until the sum of their token counts is at most 654, but the
// newest one stays whatever its size. Sizes 100, 100, 100, 500 sum to 800, then 700, then 600, so
// the last two remain.
TEST(ConversationHistory, TrimsTheOldestMessagesToTheBudget) {
    ASSERT_EQ(ai::count_tokens(tokens_of_a(300)), 300u);
    // C = 1024 gives B = 654.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> kept;  // indices into sizes, oldest first
    } cases[] = {
        {"all fit", {100, 200, 300}, {0, 1, 2}},
        {"exactly the budget", {300, 354}, {0, 1}},
        {"one token over", {654, 1}, {1}},
        {"oldest go first", {300, 300, 300}, {1, 2}},
        {"several go at once", {100, 100, 100, 500}, {2, 3}},
        {"a single oversized message stays", {1000}, {0}},
        {"oversized newest replaces everything", {100, 100, 1000}, {2}},
        {"empty messages cost nothing", {0, 654, 0}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ai::ConversationManager conv(1024);
        std::vector<std::string> contents;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Each position gets its own letter; with equal sizes, such as 300, 300, 300, the
            // contents would otherwise be identical and the comparison could not tell which
            // messages were dropped.
            contents.push_back(tokens_of(static_cast<char>('a' + i), c.sizes[i]));
            ASSERT_EQ(ai::count_tokens(contents.back()), c.sizes[i]);
            conv.add_message(i % 2 == 0 ? "user" : "assistant", contents.back());
        }
        std::vector<std::string> kept, expected;
        for (const auto& m : conv.messages()) kept.push_back(m.content);
        for (const std::size_t i : c.kept) expected.push_back(contents[i]);
        EXPECT_EQ(kept, expected);
    }
}

// 400 + 200 + 200 = 800 is over 654, and dropping the first message leaves 400. Roles play no part
// in the trimming, so a reply can outlive its question.
TEST(ConversationHistory, TrimmingByAgeMayLeaveAnAssistantMessageFirst) {
    ai::ConversationManager conv(1024);
    conv.add_message("user", tokens_of_a(400));
    conv.add_message("assistant", tokens_of_a(200));
    conv.add_message("user", tokens_of_a(200));
    ASSERT_EQ(conv.messages().size(), 2u);
    EXPECT_EQ(conv.messages()[0].role, "assistant");
    EXPECT_EQ(conv.messages()[1].role, "user");
}

// With no context the budget is not applied at all: 5000 tokens pass uncut through a conversation
// whose budget is 256.
TEST(ComposeUserMessage, WithoutContextTheMessageIsUnchanged) {
    const ai::ConversationManager conv(256);
    EXPECT_EQ(conv.compose_user_message(std::nullopt, "why did it fail?"), "why did it fail?");
    EXPECT_EQ(conv.compose_user_message(std::nullopt, tokens_of_a(5000)), tokens_of_a(5000));
}

TEST(ComposeUserMessage, AContextThatFitsIsWrappedWhole) {
    const ai::ConversationManager conv(4000);
    const std::string ctx = "$ ls /nope\nls: cannot access '/nope': No such file or directory";
    EXPECT_EQ(conv.compose_user_message(ctx, "explain"), head + ctx + tail + "explain");
    // An empty context differs from an absent one: it is still wrapped, which leaves head and tail
    // with nothing between them.
    EXPECT_EQ(conv.compose_user_message(std::string_view(), "explain"), head + tail + "explain");
}

TEST(ComposeUserMessage, ALargeContextKeepsItsNewestLinesFromALineBoundary) {
    const ai::ConversationManager conv(1024);
    std::string ctx;
    for (int i = 0; i < 400; ++i) ctx += "line " + std::to_string(i) + ": Connection reset by peer on port " + std::to_string(2000 + i) + "\n";
    ctx += "$ tail -f /var/log/syslog";
    const std::string msg = "what is going on?";
    const std::string out = conv.compose_user_message(ctx, msg);

    ASSERT_TRUE(out.starts_with(head + marker));
    ASSERT_TRUE(out.ends_with(tail + msg));
    // Takes out what lies between the fixed parts. The two assertions before it make sure those
    // parts are present, so the lengths subtract without wrapping.
    const std::string kept = out.substr(head.size() + marker.size(), out.size() - head.size() - marker.size() - tail.size() - msg.size());
    ASSERT_TRUE(ctx.ends_with(kept));
    ASSERT_LT(kept.size(), ctx.size());
    // The byte just before the kept part must be a line feed, so no line is cut in the middle. The
    // strict size check above keeps this index from wrapping below zero.
    EXPECT_EQ(ctx[ctx.size() - kept.size() - 1], '\n');
    EXPECT_TRUE(kept.starts_with("line "));
    const std::size_t total = ai::count_tokens(out);
    EXPECT_LE(total, conv.budget());
    EXPECT_GE(total + 20, conv.budget());  // at most one line (about 15 tokens) was given up
}

TEST(ComposeUserMessage, TheMessageAloneWhenItsOverheadReachesTheBudget) {
    const ai::ConversationManager conv(256);  // B = 256
    const std::string ctx = "some output\nmore output\n";
    // Find the message length whose overhead text takes exactly B tokens.
    std::size_t n = 200;
    // Counts the whole joined text, since the counts of separate pieces need not add up to it. The
    // search raises k until the count reaches B, and the two assertions after it prove that it
    // lands exactly on B, with n - 1 one token below.
    const auto overhead = [&](std::size_t k) { return ai::count_tokens(head + marker + tail + tokens_of_a(k)); };
    while (overhead(n) < conv.budget()) ++n;
    ASSERT_EQ(overhead(n), conv.budget());
    ASSERT_EQ(overhead(n - 1), conv.budget() - 1);
    // The 300 extra lines make the context too large to fit whole, so the cutting path is taken.
    const std::string big = ctx + repeat("x\n", 300);

    EXPECT_EQ(conv.compose_user_message(big, tokens_of_a(n)), tokens_of_a(n));
    EXPECT_EQ(conv.compose_user_message(big, tokens_of_a(n + 50)), tokens_of_a(n + 50));
    // One token below: a single context token survives.
    const std::string one_left = conv.compose_user_message(big, tokens_of_a(n - 1));
    // The one token left over is the final line feed of the context. Skipping to the next line
    // start would leave nothing, so the line feed itself is kept.
    EXPECT_EQ(one_left, head + marker + "\n" + tail + tokens_of_a(n - 1));
}

TEST(ComposeUserMessage, AKeptTailStartingInsideACharacterLosesThatCharacter) {
    const ai::ConversationManager conv(256);
    // U+31350 costs one token per byte, so most cuts fall inside a character.
    const std::string rare = "\U00031350";
    const std::string ctx = repeat(rare, 200);
    const auto ids = ai::get_tokenizer().encode(ctx);
    bool saw_split = false;
    // A character takes four tokens here, so a cut leaves whole characters only if room is a
    // multiple of four. Changing the message length moves the cut to other offsets.
    for (std::size_t words = 1; words <= 4; ++words) {
        const std::string msg = tokens_of_a(words);
        const std::size_t room = conv.budget() - ai::count_tokens(head + marker + tail + msg);
        ASSERT_GT(ids.size(), room);
        // Records whether the raw tail failed to decode in at least one round; without such a
        // round the test would pass and prove nothing about split characters.
        saw_split |= !ai::get_tokenizer().decode(std::span(ids).last(room)).has_value();
        const std::string out = conv.compose_user_message(ctx, msg);
        const std::string expected_kept = literal_tail(ids, room);
        EXPECT_EQ(out, head + marker + expected_kept + tail + msg);
        EXPECT_TRUE(ai::is_valid_utf8(out));
        // rare is four bytes long, so a remainder would mean that part of a character was kept.
        EXPECT_EQ(expected_kept.size() % rare.size(), 0u);
        EXPECT_GT(expected_kept.size(), 0u);
    }
    EXPECT_TRUE(saw_split) << "no case cut inside a character";
}

TEST(ComposeUserMessage, LineFeedRuleOnlyForACutContext) {
    const ai::ConversationManager conv(256);
    const std::string msg = "ok?";
    // Cut, and the only line feed kept ends the text: kept as it is.
    const std::string trailing_lf = "first line\n" + tokens_of_a(600) + "\n";
    std::string out = conv.compose_user_message(trailing_lf, msg);
    std::string kept = out.substr(head.size() + marker.size(), out.size() - head.size() - marker.size() - tail.size() - msg.size());
    EXPECT_TRUE(kept.ends_with(" a\n"));
    // The first line feed found is also the last byte, which shows that "first line" was cut away
    // and that the trailing line feed did not cause the whole text to be skipped.
    EXPECT_EQ(kept.find('\n'), kept.size() - 1);
    EXPECT_TRUE(trailing_lf.ends_with(kept));
    // Cut, without any line feed: kept as it is.
    const std::string no_lf = tokens_of_a(600);
    out = conv.compose_user_message(no_lf, msg);
    kept = out.substr(head.size() + marker.size(), out.size() - head.size() - marker.size() - tail.size() - msg.size());
    EXPECT_TRUE(no_lf.ends_with(kept));
    // Counts do not add up across the joins, so the composed text lands near B, not on it.
    EXPECT_NEAR(static_cast<double>(ai::count_tokens(out)), static_cast<double>(conv.budget()), 3.0);
}

// Messages with other roles are left out of the list, even a stored "system" one, so the fixed
// prompt is the sole system entry. An empty user message is still sent.
TEST(MessagesForApi, SystemPromptFirstAndOnlyUserAndAssistantRoles) {
    ai::ConversationManager conv(4000);
    conv.add_message("user", "hello");
    conv.add_message("tool", "should not be sent");
    conv.add_message("assistant", "hi");
    conv.add_message("system", "nor this");
    conv.add_message("user", "");
    const auto list = conv.get_messages_for_api();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].role, ai::ApiRole::system);
    EXPECT_EQ(list[0].content, conv.system_prompt());
    EXPECT_EQ(list[1].role, ai::ApiRole::user);
    EXPECT_EQ(list[1].content, "hello");
    EXPECT_EQ(list[2].role, ai::ApiRole::assistant);
    EXPECT_EQ(list[2].content, "hi");
    EXPECT_EQ(list[3].role, ai::ApiRole::user);
    EXPECT_EQ(list[3].content, "");
    // Filtering works on the returned list; the history still holds all five messages.
    EXPECT_EQ(conv.messages().size(), 5u);
    EXPECT_EQ(ai::role_name(ai::ApiRole::system), "system");
    EXPECT_EQ(ai::role_name(ai::ApiRole::user), "user");
    EXPECT_EQ(ai::role_name(ai::ApiRole::assistant), "assistant");
}

TEST(MessagesForApi, AnOversizedMessageIsSentCutButStoredWhole) {
    const std::string exact = tokens_of_a(256);
    const std::string big = tokens_of_a(1000);
    ai::ConversationManager conv(256);
    conv.add_message("user", exact);
    conv.add_message("assistant", big);
    // 256 + 1000 tokens exceed the budget of 256, so the older message is dropped and the
    // oversized newest one stays.
    ASSERT_EQ(conv.messages().size(), 1u);
    const auto list = conv.get_messages_for_api();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].role, ai::ApiRole::assistant);
    EXPECT_EQ(list[1].content, tokens_of_a(256) + cut);
    EXPECT_EQ(conv.messages()[0].content, big);

    // A message of exactly 256 tokens is at the limit, not over it, and goes out without the
    // truncation text.
    ai::ConversationManager fits(256);
    fits.add_message("user", exact);
    EXPECT_EQ(fits.get_messages_for_api()[1].content, exact);
}

TEST(MessagesForApi, ACutInsideACharacterDropsItInsteadOfSendingEverything) {
    const std::string rare = "\U00031350";
    bool saw_split = false;
    // The leading letters shift the four-byte characters against the cut after 256 tokens, so that
    // it can fall at different places within a character.
    for (std::size_t extra = 0; extra < 4; ++extra) {
        ai::ConversationManager conv(256);
        const std::string content = repeat("z", extra) + repeat(rare, 5000);
        const auto ids = ai::get_tokenizer().encode(content);
        saw_split |= !ai::get_tokenizer().decode(std::span(ids).first(256)).has_value();
        conv.add_message("user", content);
        const auto list = conv.get_messages_for_api();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].content, literal_head(ids, 256) + cut);
        // The truncation text comes on top of the limit, so the sent message may exceed 256 tokens
        // by the size of that text.
        EXPECT_LE(ai::count_tokens(list[1].content), 256u + ai::count_tokens(cut));
        EXPECT_TRUE(ai::is_valid_utf8(list[1].content));
    }
    EXPECT_TRUE(saw_split) << "no case cut inside a character";
}

}  // namespace
