#pragma once
// The AI assistant: per-tab conversations, the chat client and its configuration.

namespace tarnowick::ai {

class AiManager {
public:
    AiManager() = default;
};

}  // namespace tarnowick::ai
