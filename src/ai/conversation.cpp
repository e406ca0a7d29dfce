#include "ai/conversation.hpp"

#include "ai/tokenizer.hpp"

#include <algorithm>
#include <span>

namespace tarnowick::ai {
namespace {

constexpr std::string_view system_prompt_text =
    "You are a Linux/Unix terminal assistant embedded in an SSH client application.\n"
    "Your role is to help users with:\n"
    "- Translating natural language into shell commands\n"
    "- Explaining errors and suggesting fixes\n"
    "- Analyzing logs and system output\n"
    "- Writing scripts and configuration files\n"
    "\n"
    "Rules:\n"
    "- Be concise and direct\n"
    "- Always show the exact command to run\n"
    "- Wrap commands in code blocks\n"
    "- Warn about destructive commands (rm -rf, dd, etc.)\n"
    "- If a command needs sudo, mention it\n"
    "- When unsure, ask for clarification rather than guessing";

constexpr std::string_view context_head = "[Terminal Context]\n";
constexpr std::string_view context_tail = "\n[End Context]\n\n";
constexpr std::string_view truncation_marker = "...[earlier output truncated]\n";
constexpr std::string_view cut_marker = "... [truncated]";

// Byte offset where each token starts within the decoded bytes, plus the total at the end.
std::vector<std::size_t> token_offsets(const Tokenizer& tok, std::span<const std::uint32_t> ids) {
    std::vector<std::size_t> offsets;
    offsets.reserve(ids.size() + 1);
    std::size_t at = 0;
    for (const std::uint32_t id : ids) {
        offsets.push_back(at);
        at += tok.decode_bytes(std::span(&id, 1)).size();
    }
    offsets.push_back(at);
    return offsets;
}

// Strict UTF-8 sequence length at bytes[i], 0 when ill-formed there.
std::size_t sequence_at(std::string_view bytes, std::size_t i) {
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
        if (is_valid_utf8(bytes.substr(i, n))) return n;
    }
    return 0;
}

// The text of the shortest-dropped suffix ids[from..] that is valid UTF-8: leading tokens
// are dropped one at a time until the rest decodes. One pass over the bytes: a parse that
// fails at byte e fails the same way from every token start at or before e.
std::string decodable_tail(const Tokenizer& tok, std::span<const std::uint32_t> ids) {
    const std::string bytes = tok.decode_bytes(ids);
    const auto offsets = token_offsets(tok, ids);
    std::size_t first = 0;
    while (first < ids.size()) {
        std::size_t at = offsets[first];
        std::size_t n = 0;
        while (at < bytes.size() && (n = sequence_at(bytes, at)) != 0) at += n;
        if (at == bytes.size()) return bytes.substr(offsets[first]);
        while (first < ids.size() && offsets[first] <= at) ++first;
    }
    return {};
}

// The longest prefix ids[..k] that decodes to valid UTF-8, as text.
std::string decodable_head(const Tokenizer& tok, std::span<const std::uint32_t> ids) {
    const std::string bytes = tok.decode_bytes(ids);
    const auto offsets = token_offsets(tok, ids);
    // Character boundaries of the valid stretch at the front.
    std::vector<char> boundary(bytes.size() + 1, 0);
    boundary[0] = 1;
    std::size_t at = 0;
    for (std::size_t n = 0; at < bytes.size() && (n = sequence_at(bytes, at)) != 0;) {
        at += n;
        boundary[at] = 1;
    }
    for (std::size_t k = ids.size();; --k) {
        if (offsets[k] <= at && boundary[offsets[k]]) return bytes.substr(0, offsets[k]);
        if (k == 0) return {};
    }
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    for (const auto p : parts) out.append(p);
    return out;
}

}  // namespace

std::string_view role_name(ApiRole role) {
    switch (role) {
        case ApiRole::system: return "system";
        case ApiRole::user: return "user";
        case ApiRole::assistant: return "assistant";
    }
    return "user";
}

ConversationManager::ConversationManager(std::uint32_t max_context_tokens) : max_context_tokens_(max_context_tokens) {}

std::string_view ConversationManager::system_prompt() const { return system_prompt_text; }

std::size_t ConversationManager::budget() const {
    const std::size_t c = max_context_tokens_;
    const std::size_t s = count_tokens(system_prompt_text);
    const std::size_t reserve = std::min<std::size_t>(c / 4, 1000);
    const std::size_t after_prompt = c > s ? c - s : 0;
    const std::size_t b = after_prompt > reserve ? after_prompt - reserve : 0;
    return std::max<std::size_t>(b, 256);
}

void ConversationManager::add_message(std::string role, std::string content) {
    const std::size_t tokens = count_tokens(content);
    messages_.push_back({std::move(role), std::move(content)});
    content_tokens_.push_back(tokens);

    const std::size_t b = budget();
    std::size_t total = 0;
    for (const std::size_t t : content_tokens_) total += t;
    while (total > b && messages_.size() > 1) {
        total -= std::min(total, content_tokens_.front());
        messages_.pop_front();
        content_tokens_.pop_front();
    }
}

std::string ConversationManager::compose_user_message(std::optional<std::string_view> context,
                                                      std::string_view message) const {
    if (!context) return std::string(message);
    const std::size_t b = budget();

    std::string full = concat({context_head, *context, context_tail, message});
    if (count_tokens(full) <= b) return full;

    const std::size_t overhead = count_tokens(concat({context_head, truncation_marker, context_tail, message}));
    if (overhead >= b) return std::string(message);

    const Tokenizer& tok = get_tokenizer();
    const std::size_t room = b - overhead;
    const auto ids = tok.encode(*context);
    const std::size_t keep = std::min(room, ids.size());
    std::string kept = decodable_tail(tok, std::span(ids).last(keep));

    if (room < ids.size()) {
        // Start the kept text at a line boundary, unless its only line feed ends it.
        const std::size_t lf = kept.find('\n');
        if (lf != std::string::npos && lf + 1 < kept.size()) kept.erase(0, lf + 1);
    }
    return concat({context_head, truncation_marker, kept, context_tail, message});
}

std::vector<ApiMessage> ConversationManager::get_messages_for_api() const {
    const std::size_t b = budget();
    std::vector<ApiMessage> out;
    out.reserve(messages_.size() + 1);
    out.push_back({ApiRole::system, std::string(system_prompt_text)});
    const Tokenizer& tok = get_tokenizer();
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        const AiMessage& m = messages_[i];
        ApiRole role;
        if (m.role == "user") {
            role = ApiRole::user;
        } else if (m.role == "assistant") {
            role = ApiRole::assistant;
        } else {
            continue;
        }
        if (content_tokens_[i] <= b) {
            out.push_back({role, m.content});
            continue;
        }
        // A cut that ends inside a character loses that character; an oversized message is
        // never sent whole, or the request would overrun the model's context.
        const auto ids = tok.encode(m.content);
        out.push_back({role, decodable_head(tok, std::span(ids).first(b)) + std::string(cut_marker)});
    }
    return out;
}

}  // namespace tarnowick::ai
