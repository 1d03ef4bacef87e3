#pragma once
// The chat formats and how one is chosen: by name, by a model name in the
// style of encoding_for_model, or from the encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_segments.h"
#include "chat/conversation.h"
#include "core/tokenizer.h"

namespace fennimar {

enum class ChatFormat : uint8_t { qwen3, qwen25, llama3, harmony };

// "qwen3", "qwen2.5", "llama3", "harmony", or a model name
// ("Qwen/Qwen2.5-7B-Instruct", "meta-llama/Llama-3.1-8B-Instruct", "gpt-oss-20b");
// nullopt for a name that is neither.
std::optional<ChatFormat> chat_format_by_name(std::string_view name);

// The format of an encoding's models: o200k_harmony -> harmony, llama3 -> llama3,
// qwen3 -> qwen3; nullopt for an encoding with no chat format.
std::optional<ChatFormat> default_chat_format(std::string_view encoding);

const char* chat_format_name(ChatFormat format);

// How the format writes JSON: tools and tool-call arguments are JSON texts
// by the time a renderer sees them, written by the binding as the format's
// template does.
struct ChatJsonStyle {
    int tools_indent;               // -1: one line
    bool string_arguments_as_given; // a JSON string of arguments goes in as it is (else re-written from its value)
    bool tools_as_namespace;        // the tools are one TypeScript-like namespace (harmony)
};
ChatJsonStyle chat_json_style(ChatFormat format);

// Renders `conversation` in `format` into `out` (cleared first). Throws
// ChatError for a conversation the format cannot render, std::invalid_argument
// when the encoding lacks a special token the format needs.
void render_conversation(ChatFormat format, const Tokenizer& t, const Conversation& conversation,
                         const ChatOptions& options, ChatSegments& out);

// ---- shared by the renderers ----

// The id of the special token `text`; std::invalid_argument naming the
// format and the encoding when the encoding has no such token.
uint32_t chat_special_id(const Tokenizer& t, std::string_view text, ChatFormat format);

void render_qwen(const Tokenizer& t, const Conversation& c, const ChatOptions& o, bool qwen25, ChatSegments& out);
void render_llama3(const Tokenizer& t, const Conversation& c, const ChatOptions& o, ChatSegments& out);
void render_harmony(const Tokenizer& t, const Conversation& c, const ChatOptions& o, ChatSegments& out);

}  // namespace fennimar
