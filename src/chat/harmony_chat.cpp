// gpt-oss's harmony format as openai-harmony renders a conversation
// (render_conversation_for_completion with the generation prompt,
// render_conversation_for_training without).
//
// The OpenAI-style messages map onto harmony messages this way:
// - a system message of harmony's own always comes first: model identity,
//   knowledge cutoff, current date (when given), reasoning effort and the valid
//   channels, plus the line that sends function calls to the commentary
//   channel when there are tools;
// - the caller's first system or developer message becomes the developer
//   message's "# Instructions", the tools its "# Tools" (written by the binding);
// - an assistant message becomes up to three kinds of harmony messages, in
//   this order: its reasoning on the analysis channel, its text on the final
//   channel (the commentary channel when it also calls tools), and one
//   commentary message per tool call, "to=functions.NAME" with
//   "<|constrain|>json", ended by <|call|>;
// - a tool result answers the call with its tool_call_id (or the oldest
//   unanswered call) and is written as coming from functions.NAME.
// openai-harmony's rule for reasoning: when the last assistant message is on
// the final channel, the analysis messages before the first final message are
// dropped. In a training rendering a last final message ends with <|return|>.
// The assistant mask covers each assistant message after "<|start|>assistant".

#include <string>
#include <vector>

#include "chat/chat_format.h"
#include "base/quoted.h"

namespace fennimar {
namespace {

struct HarmonyTokens {
    uint32_t start, end, message, channel, constrain, call, return_;

    explicit HarmonyTokens(const Tokenizer& t)
        : start(chat_special_id(t, "<|start|>", ChatFormat::harmony)),
          end(chat_special_id(t, "<|end|>", ChatFormat::harmony)),
          message(chat_special_id(t, "<|message|>", ChatFormat::harmony)),
          channel(chat_special_id(t, "<|channel|>", ChatFormat::harmony)),
          constrain(chat_special_id(t, "<|constrain|>", ChatFormat::harmony)),
          call(chat_special_id(t, "<|call|>", ChatFormat::harmony)),
          return_(chat_special_id(t, "<|return|>", ChatFormat::harmony)) {}
};

enum class Kind { user, analysis, commentary, final, call, tool_result };

struct HarmonyMessage {
    Kind kind;
    std::string_view text;
    std::string_view name;  // the function of a call or a tool result
};

bool is_assistant(Kind k) { return k != Kind::user && k != Kind::tool_result; }

std::vector<HarmonyMessage> harmony_messages(const std::vector<ChatMessage>& ms, size_t first) {
    std::vector<HarmonyMessage> out;
    struct Pending {
        std::string_view name, id;
        bool answered;
    };
    std::vector<Pending> calls;
    for (size_t i = first; i < ms.size(); ++i) {
        const ChatMessage& m = ms[i];
        switch (m.role) {
            case ChatRole::system:
            case ChatRole::developer:
                chat_error(i, "role", "the harmony format takes instructions only from the first message");
            case ChatRole::user: out.push_back({Kind::user, m.content, {}}); break;
            case ChatRole::assistant:
                if (m.reasoning) out.push_back({Kind::analysis, *m.reasoning, {}});
                if (m.tool_calls.empty()) {
                    out.push_back({Kind::final, m.content, {}});
                } else if (!m.content.empty()) {
                    out.push_back({Kind::commentary, m.content, {}});
                }
                for (const ChatToolCall& c : m.tool_calls) {
                    out.push_back({Kind::call, c.arguments, c.name});
                    calls.push_back({c.name, c.id, false});
                }
                break;
            case ChatRole::tool: {
                // The call it answers: the one with its id, else the oldest unanswered.
                Pending* answered = nullptr;
                for (Pending& p : calls)
                    if (!p.answered && answered == nullptr && (m.tool_call_id.empty() || p.id == m.tool_call_id))
                        answered = &p;
                if (answered == nullptr && !m.tool_call_id.empty())
                    chat_error(i, "tool_call_id", "no tool call before it has the id " + quoted(m.tool_call_id));
                if (answered == nullptr)
                    chat_error(i, "role", "a tool result needs a tool call before it in the harmony format");
                answered->answered = true;
                out.push_back({Kind::tool_result, m.content, answered->name});
                break;
            }
        }
    }
    return out;
}

}  // namespace

void render_harmony(const Tokenizer& t, const Conversation& c, const ChatOptions& o, ChatSegments& out) {
    const HarmonyTokens k(t);
    const std::vector<ChatMessage>& ms = c.messages;
    const bool has_instructions =
        !ms.empty() && (ms[0].role == ChatRole::system || ms[0].role == ChatRole::developer);
    const bool has_tools = !c.tools.empty();

    // The system message.
    out.special(k.start, false);
    out.text("system", false);
    out.special(k.message, false);
    out.text(o.model_identity, false);
    out.text("\nKnowledge cutoff: ", false);
    out.text(o.knowledge_cutoff, false);
    if (o.current_date) {
        out.text("\nCurrent date: ", false);
        out.text(*o.current_date, false);
    }
    out.text("\n\nReasoning: ", false);
    out.text(o.reasoning_effort, false);
    out.text("\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.", false);
    if (has_tools) out.text("\nCalls to these tools must go to the commentary channel: 'functions'.", false);
    out.special(k.end, false);

    if (has_instructions || has_tools) {
        out.special(k.start, false);
        out.text("developer", false);
        out.special(k.message, false);
        if (has_instructions) {
            out.text("# Instructions\n\n", false);
            out.text(ms[0].content, false);
            if (has_tools) out.text("\n\n", false);
        }
        if (has_tools) out.text(c.tools[0], false);
        out.special(k.end, false);
    }

    std::vector<HarmonyMessage> hs = harmony_messages(ms, has_instructions ? 1 : 0);
    // Drop the analysis before the first final message when the last
    // assistant message is a final one.
    bool last_assistant_final = false;
    for (size_t j = hs.size(); j-- > 0;) {
        if (is_assistant(hs[j].kind)) {
            last_assistant_final = hs[j].kind == Kind::final;
            break;
        }
    }
    size_t first_final = hs.size();
    for (size_t j = 0; j < hs.size(); ++j)
        if (hs[j].kind == Kind::final) {
            first_final = j;
            break;
        }

    for (size_t j = 0; j < hs.size(); ++j) {
        const HarmonyMessage& h = hs[j];
        if (h.kind == Kind::analysis && last_assistant_final && j < first_final) continue;
        const bool mask = is_assistant(h.kind);
        out.special(k.start, false);
        switch (h.kind) {
            case Kind::user:
                out.text("user", false);
                break;
            case Kind::tool_result:
                out.text("functions.", false);
                out.text(h.name, false);
                out.text(" to=assistant", false);
                out.special(k.channel, false);
                out.text("commentary", false);
                break;
            case Kind::call:
                out.text("assistant", false);
                out.text(" to=functions.", true);
                out.text(h.name, true);
                out.special(k.channel, true);
                out.text("commentary ", true);
                out.special(k.constrain, true);
                out.text("json", true);
                break;
            case Kind::analysis:
            case Kind::commentary:
            case Kind::final:
                out.text("assistant", false);
                out.special(k.channel, true);
                out.text(h.kind == Kind::analysis ? "analysis" : h.kind == Kind::final ? "final" : "commentary", true);
                break;
        }
        out.special(k.message, mask);
        out.text(h.text, mask);
        const bool last = j + 1 == hs.size();
        if (h.kind == Kind::call)
            out.special(k.call, true);
        else if (h.kind == Kind::final && last && !o.add_generation_prompt)
            out.special(k.return_, true);
        else
            out.special(k.end, mask);
    }
    if (o.add_generation_prompt) {
        out.special(k.start, false);
        out.text("assistant", false);
    }
}

}  // namespace fennimar
