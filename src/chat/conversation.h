#pragma once
// A conversation as the chat renderers read it: messages whose text is
// already UTF-8 and whose JSON (tool-call arguments, tool schemas) is already
// written the way the chosen format writes it, plus the options of one
// rendering. The Python binding builds it from OpenAI-style dicts; the
// renderers never see a Python object, so they run without the interpreter
// lock.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fennimar {

enum class ChatRole : uint8_t { system, developer, user, assistant, tool };

struct ChatToolCall {
    std::string name;
    // The arguments as JSON text, written as the format renders them.
    std::string arguments;
    std::string id;  // "" when the caller gave none
};

struct ChatMessage {
    ChatRole role = ChatRole::user;
    std::string role_name;  // as the caller wrote it ("tool" or "ipython" for a tool result)
    std::string content;    // "" when the message has none (an assistant turn of tool calls only)
    // The reasoning (reasoning_content or thinking), when the message has one.
    std::optional<std::string> reasoning;
    std::vector<ChatToolCall> tool_calls;
    std::string tool_call_id;
};

// Options of one rendering. Each format reads the ones it knows; the binding
// refuses an option the chosen format does not have.
struct ChatOptions {
    bool add_generation_prompt = false;
    // qwen3: false closes an empty think block after the generation prompt.
    std::optional<bool> enable_thinking;
    // llama3: the "Today Date" line, and where the tool list goes.
    std::string date_string = "26 Jul 2024";
    bool tools_in_user_message = true;
    // harmony: the system message's lines.
    std::string model_identity = "You are ChatGPT, a large language model trained by OpenAI.";
    std::string knowledge_cutoff = "2024-06";
    std::optional<std::string> current_date;
    std::string reasoning_effort = "medium";
};

struct Conversation {
    std::vector<ChatMessage> messages;
    // Whether the caller passed tools (llama3 tells None from an empty list).
    bool tools_given = false;
    // Each tool as JSON text, written as the format renders it.
    std::vector<std::string> tools;
};

// A conversation the format cannot render; the message names the message
// index and the field. Shown to Python users as ValueError.
class ChatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "message 3, 'tool_calls': " + what.
[[noreturn]] inline void chat_error(size_t message, const char* field, const std::string& what) {
    throw ChatError("message " + std::to_string(message) + ", '" + field + "': " + what);
}

}  // namespace fennimar
