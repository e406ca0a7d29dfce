#pragma once
// One terminal tab's AI chat history and the token budget that keeps it inside the model's
// context. Pure: memory only, no I/O. Not thread-safe; the owner serialises access.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::ai {

// One stored message; `role` is "user" or "assistant".
struct AiMessage {
    std::string role;
    std::string content;
};

enum class ApiRole { system, user, assistant };

// "system", "user" or "assistant": the role as the chat request spells it.
std::string_view role_name(ApiRole role);

// One message of a chat request, in request order.
struct ApiMessage {
    ApiRole role;
    std::string content;
};

class ConversationManager {
public:
    // A conversation with no messages; `max_context_tokens` (C) never changes afterwards.
    explicit ConversationManager(std::uint32_t max_context_tokens);

    // Appends the message, then drops the oldest ones while the stored contents exceed the
    // budget and more than one message is left.
    void add_message(std::string role, std::string content);

    // The text to store as the user message: the message alone without a context, else the
    // context wrapped around it, cut from the front to fit the budget.
    std::string compose_user_message(std::optional<std::string_view> context, std::string_view message) const;

    // The system prompt, then the stored user and assistant messages oldest first, each cut
    // to the budget. Other roles are left out.
    std::vector<ApiMessage> get_messages_for_api() const;

    // B: what the stored contents may take, computed afresh from C and the system prompt.
    std::size_t budget() const;

    const std::deque<AiMessage>& messages() const { return messages_; }
    std::string_view system_prompt() const;
    std::uint32_t max_context_tokens() const { return max_context_tokens_; }

private:
    std::deque<AiMessage> messages_;
    // Token counts of messages_' contents; a stored message never changes.
    std::deque<std::size_t> content_tokens_;
    std::uint32_t max_context_tokens_;
};

}  // namespace tarnowick::ai
