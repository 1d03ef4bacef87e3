// Llama 3.1 / 3.2 / 3.3 instruct as their chat template renders a
// conversation (without Meta's built-in tools: brave_search, wolfram_alpha and
// code_interpreter, which only the 3.1 template knows).
//
// The template's rules:
// - one <|begin_of_text|>, then a system turn with the date lines
//   ("Cutting Knowledge Date", "Today Date"), "Environment: ipython" when
//   tools are given, and the system message's text, trimmed;
// - tools, each JSON with an indent of 4, go into the first user message
//   (tools_in_user_message, the default) or the system turn;
// - an assistant tool call is one bare JSON object with the key "parameters";
//   the template renders one call per message;
// - tool results are "ipython" turns, their text written as a JSON string;
// - every other turn's text is trimmed and ends with <|eot_id|>.
// The assistant mask covers what the training template puts inside
// {% generation %}: the text after the header, through <|eot_id|>.

#include <string>

#include "chat/chat_format.h"
#include "chat/chat_text.h"

namespace fennimar {
namespace {

struct Llama3Tokens {
    uint32_t begin_of_text, start_header, end_header, eot;

    explicit Llama3Tokens(const Tokenizer& t)
        : begin_of_text(chat_special_id(t, "<|begin_of_text|>", ChatFormat::llama3)),
          start_header(chat_special_id(t, "<|start_header_id|>", ChatFormat::llama3)),
          end_header(chat_special_id(t, "<|end_header_id|>", ChatFormat::llama3)),
          eot(chat_special_id(t, "<|eot_id|>", ChatFormat::llama3)) {}
};

constexpr std::string_view kCallFormat =
    "Respond in the format {\"name\": function name, \"parameters\": dictionary of argument name and its value}."
    "Do not use variables.\n\n";

void header(const Llama3Tokens& k, std::string_view role, ChatSegments& out) {
    out.special(k.start_header, false);
    out.text(role, false);
    out.special(k.end_header, false);
    out.text("\n\n", false);
}

void tool_list(const Conversation& c, ChatSegments& out) {
    for (const std::string& tool : c.tools) {
        out.text(tool, false);
        out.text("\n\n", false);
    }
}

}  // namespace

void render_llama3(const Tokenizer& t, const Conversation& c, const ChatOptions& o, ChatSegments& out) {
    const Llama3Tokens k(t);
    const std::vector<ChatMessage>& ms = c.messages;
    for (size_t i = 0; i < ms.size(); ++i) {
        if (ms[i].role == ChatRole::developer) chat_error(i, "role", "the llama3 format has no developer role");
        if (ms[i].reasoning) chat_error(i, "reasoning_content", "the llama3 format has no reasoning block");
    }

    out.special(k.begin_of_text, false);
    size_t next = 0;
    std::string_view system_message;
    if (!ms.empty() && ms[0].role == ChatRole::system) system_message = python_strip(ms[next++].content);

    header(k, "system", out);
    if (c.tools_given) out.text("Environment: ipython\n", false);
    out.text("Cutting Knowledge Date: December 2023\nToday Date: ", false);
    out.text(o.date_string, false);
    out.text("\n\n", false);
    if (c.tools_given && !o.tools_in_user_message) {
        out.text("You have access to the following functions. To call a function, please respond with JSON for a "
                 "function call.",
                 false);
        out.text(kCallFormat, false);
        tool_list(c, out);
    }
    out.text(system_message, false);
    out.special(k.eot, false);

    if (c.tools_given && o.tools_in_user_message) {
        if (next == ms.size())
            chat_error(next, "role", "the llama3 format puts the tools into the first user message, and there is none");
        if (ms[next].role != ChatRole::user)
            chat_error(next, "role", "the llama3 format puts the tools into the first user message, and message " +
                                         std::to_string(next) + " is not a user message");
        header(k, "user", out);
        out.text("Given the following functions, please respond with a JSON for a function call with its proper "
                 "arguments that best answers the given prompt.\n\n",
                 false);
        out.text(kCallFormat, false);
        tool_list(c, out);
        out.text(python_strip(ms[next++].content), false);
        out.special(k.eot, false);
    }

    std::string quoted;
    for (size_t i = next; i < ms.size(); ++i) {
        const ChatMessage& m = ms[i];
        if (m.role == ChatRole::tool) {
            header(k, "ipython", out);
            quoted.clear();
            append_json_string(quoted, m.content);
            out.text(quoted, false);
            out.special(k.eot, false);
        } else if (!m.tool_calls.empty()) {
            if (m.tool_calls.size() != 1)
                chat_error(i, "tool_calls", "the llama3 format renders one tool call per message, this one has " +
                                                std::to_string(m.tool_calls.size()));
            // The template would drop the text: refused rather than lost.
            if (!m.content.empty())
                chat_error(i, "content", "the llama3 format renders no text beside a tool call");
            header(k, "assistant", out);
            out.text("{\"name\": \"", true);
            out.text(m.tool_calls[0].name, true);
            out.text("\", \"parameters\": ", true);
            out.text(m.tool_calls[0].arguments, true);
            out.text("}", true);
            out.special(k.eot, true);
        } else {
            const bool assistant = m.role == ChatRole::assistant;
            header(k, m.role_name, out);
            out.text(python_strip(m.content), assistant);
            out.special(k.eot, assistant);
        }
    }
    if (o.add_generation_prompt) header(k, "assistant", out);
}

}  // namespace fennimar
