// ChatML as Qwen3's chat template renders it, and the Qwen2.5 variant.
//
// What the two templates do (each line below is one rule of theirs):
// - a first system message opens the text; with tools, the system message
//   carries the tool list and the call instructions (Qwen2.5 also writes a
//   default system message when there is none);
// - Qwen3 keeps an assistant turn's reasoning, in <think>, only after the last
//   user query (a user message that is not a wrapped tool response), and for
//   those turns writes an empty think block too when the turn is the last;
//   reasoning given inside the content ("<think>...</think>answer") is split
//   out the same way;
// - tool calls are JSON lines inside <tool_call>; consecutive tool results
//   share one user turn, each in <tool_response>;
// - the generation prompt opens an assistant turn; Qwen3's enable_thinking=False
//   closes an empty think block there.
// The assistant mask covers what the training templates put inside
// {% generation %}: everything after "<|im_start|>assistant\n", through the
// "\n" after <|im_end|>.

#include <string>

#include "chat/chat_format.h"
#include "chat/chat_text.h"

namespace fennimar {
namespace {

struct QwenTokens {
    uint32_t im_start, im_end, think, end_think, tool_call, end_tool_call, tool_response, end_tool_response;

    QwenTokens(const Tokenizer& t, ChatFormat f)
        : im_start(chat_special_id(t, "<|im_start|>", f)),
          im_end(chat_special_id(t, "<|im_end|>", f)),
          think(chat_special_id(t, "<think>", f)),
          end_think(chat_special_id(t, "</think>", f)),
          tool_call(chat_special_id(t, "<tool_call>", f)),
          end_tool_call(chat_special_id(t, "</tool_call>", f)),
          tool_response(chat_special_id(t, "<tool_response>", f)),
          end_tool_response(chat_special_id(t, "</tool_response>", f)) {}
};

constexpr std::string_view kQwen25System = "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.";

bool is_wrapped_tool_response(std::string_view s) {
    constexpr std::string_view open = "<tool_response>", close = "</tool_response>";
    return s.size() >= open.size() && s.substr(0, open.size()) == open && s.size() >= close.size() &&
           s.substr(s.size() - close.size()) == close;
}

// The system turn that lists the tools.
void tools_system_turn(const QwenTokens& k, const Conversation& c, bool qwen25, ChatSegments& out) {
    const bool has_system = !c.messages.empty() && c.messages[0].role == ChatRole::system;
    out.special(k.im_start, false);
    out.text("system\n", false);
    if (qwen25) {
        out.text(has_system ? std::string_view(c.messages[0].content) : kQwen25System, false);
        out.text("\n\n", false);
    } else if (has_system) {
        out.text(c.messages[0].content, false);
        out.text("\n\n", false);
    }
    out.text("# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
             "You are provided with function signatures within <tools></tools> XML tags:\n<tools>",
             false);
    for (const std::string& tool : c.tools) {
        out.text("\n", false);
        out.text(tool, false);
    }
    out.text("\n</tools>\n\nFor each function call, return a json object with function name and arguments within ",
             false);
    out.special(k.tool_call, false);
    out.special(k.end_tool_call, false);
    out.text(" XML tags:\n", false);
    out.special(k.tool_call, false);
    out.text("\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n", false);
    out.special(k.end_tool_call, false);
    out.special(k.im_end, false);
    out.text("\n", false);
}

void plain_turn(const QwenTokens& k, std::string_view role, std::string_view content, bool assistant,
                ChatSegments& out) {
    out.special(k.im_start, false);
    out.text(role, false);
    out.text("\n", false);
    out.text(content, assistant);
    out.special(k.im_end, assistant);
    out.text("\n", assistant);
}

// The tool calls of an assistant turn, each "<tool_call>\n{...}\n</tool_call>",
// after a newline unless it is the first and `newline_before_first` is false.
// The first newline is the assistant's unless it only follows the prompt
// (Qwen2.5's turn of calls without text).
void tool_calls(const QwenTokens& k, const ChatMessage& m, bool newline_before_first, bool first_newline_mask,
                ChatSegments& out) {
    for (size_t j = 0; j < m.tool_calls.size(); ++j) {
        const ChatToolCall& call = m.tool_calls[j];
        if (j > 0 || newline_before_first) out.text("\n", j > 0 || first_newline_mask);
        out.special(k.tool_call, true);
        out.text("\n{\"name\": \"", true);
        out.text(call.name, true);
        out.text("\", \"arguments\": ", true);
        out.text(call.arguments, true);
        out.text("}\n", true);
        out.special(k.end_tool_call, true);
    }
}

void qwen3_assistant_turn(const QwenTokens& k, const ChatMessage& m, bool after_last_query, bool is_last,
                          const ChatOptions& o, ChatSegments& out) {
    std::string_view content = m.content;
    std::string_view reasoning;
    if (m.reasoning) {
        reasoning = *m.reasoning;
    } else if (const size_t close = content.find("</think>"); close != std::string_view::npos) {
        // content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n')
        std::string_view before = rstrip_char(content.substr(0, close), '\n');
        const size_t open = before.rfind("<think>");
        if (open != std::string_view::npos) before = before.substr(open + 7);
        reasoning = lstrip_char(before, '\n');
        // content.split('</think>')[-1].lstrip('\n')
        content = lstrip_char(content.substr(content.rfind("</think>") + 8), '\n');
    }
    out.special(k.im_start, false);
    out.text("assistant\n", false);
    if (after_last_query && (is_last || !reasoning.empty())) {
        // The training template leaves a think block out of the mask when the
        // generation prompt would have written it (enable_thinking=False).
        const bool think_mask = o.enable_thinking.value_or(true);
        out.special(k.think, think_mask);
        out.text("\n", think_mask);
        out.text(strip_char(reasoning, '\n'), think_mask);
        out.text("\n", think_mask);
        out.special(k.end_think, think_mask);
        out.text("\n\n", think_mask);
        out.text(lstrip_char(content, '\n'), true);
    } else {
        out.text(content, true);
    }
    tool_calls(k, m, !content.empty(), true, out);
    out.special(k.im_end, true);
    out.text("\n", true);
}

void qwen25_assistant_turn(const QwenTokens& k, const ChatMessage& m, ChatSegments& out) {
    if (m.tool_calls.empty()) return plain_turn(k, "assistant", m.content, true, out);
    out.special(k.im_start, false);
    out.text("assistant", false);
    if (!m.content.empty()) {
        out.text("\n", false);
        out.text(m.content, true);
    }
    tool_calls(k, m, true, !m.content.empty(), out);
    out.special(k.im_end, true);
    out.text("\n", true);
}

}  // namespace

void render_qwen(const Tokenizer& t, const Conversation& c, const ChatOptions& o, bool qwen25, ChatSegments& out) {
    const ChatFormat format = qwen25 ? ChatFormat::qwen25 : ChatFormat::qwen3;
    const QwenTokens k(t, format);
    const std::vector<ChatMessage>& ms = c.messages;
    const size_t n = ms.size();
    for (size_t i = 0; i < n; ++i) {
        if (ms[i].role == ChatRole::developer)
            chat_error(i, "role", std::string("the ") + chat_format_name(format) + " format has no developer role");
        if (qwen25 && ms[i].reasoning)
            chat_error(i, "reasoning_content",
                       "the qwen2.5 format has no reasoning block (use the qwen3 format for reasoning)");
    }

    const bool first_is_system = n > 0 && ms[0].role == ChatRole::system;
    if (!c.tools.empty()) {
        tools_system_turn(k, c, qwen25, out);
    } else if (first_is_system) {
        plain_turn(k, "system", ms[0].content, false, out);
    } else if (qwen25) {
        plain_turn(k, "system", kQwen25System, false, out);
    }

    // The last user query: the last user message that is not a wrapped tool response.
    size_t last_query = n == 0 ? 0 : n - 1;
    for (size_t i = n; i-- > 0;) {
        if (ms[i].role == ChatRole::user && !is_wrapped_tool_response(ms[i].content)) {
            last_query = i;
            break;
        }
    }

    for (size_t i = 0; i < n; ++i) {
        const ChatMessage& m = ms[i];
        switch (m.role) {
            case ChatRole::user: plain_turn(k, "user", m.content, false, out); break;
            case ChatRole::system:
                if (i > 0) plain_turn(k, "system", m.content, false, out);
                break;
            case ChatRole::assistant:
                if (qwen25)
                    qwen25_assistant_turn(k, m, out);
                else
                    qwen3_assistant_turn(k, m, i > last_query, i + 1 == n, o, out);
                break;
            case ChatRole::tool:
                if (i == 0 || ms[i - 1].role != ChatRole::tool) {
                    out.special(k.im_start, false);
                    out.text("user", false);
                }
                out.text("\n", false);
                out.special(k.tool_response, false);
                out.text("\n", false);
                out.text(m.content, false);
                out.text("\n", false);
                out.special(k.end_tool_response, false);
                if (i + 1 == n || ms[i + 1].role != ChatRole::tool) {
                    out.special(k.im_end, false);
                    out.text("\n", false);
                }
                break;
            case ChatRole::developer: break;  // refused above
        }
    }
    if (o.add_generation_prompt) {
        out.special(k.im_start, false);
        out.text("assistant\n", false);
        if (!qwen25 && o.enable_thinking == false) {
            out.special(k.think, false);
            out.text("\n\n", false);
            out.special(k.end_think, false);
            out.text("\n\n", false);
        }
    }
}

}  // namespace fennimar
