// Choosing a chat format, and the dispatch to its renderer.

#include "chat/chat_format.h"

#include <cctype>
#include <stdexcept>

namespace fennimar {
namespace {

// Drops everything up to the last slash and lowercases the rest: "Qwen/Qwen2.5-7B-Instruct"
// becomes "qwen2.5-7b-instruct".
std::string lowered_model_name(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string key(name);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::optional<ChatFormat> chat_format_by_name(std::string_view name) {
    const std::string key = lowered_model_name(name);
    if (key == "harmony" || starts_with(key, "gpt-oss")) return ChatFormat::harmony;
    // Qwen2 model names share the Qwen2.5 format. The dash in "qwen2-" keeps that prefix from
    // matching names that begin with "qwen2.5".
    if (key == "qwen2.5" || starts_with(key, "qwen2.5-") || starts_with(key, "qwen2-")) return ChatFormat::qwen25;
    if (key == "qwen3" || key == "qwen" || starts_with(key, "qwen3-")) return ChatFormat::qwen3;
    if (key == "llama3" || starts_with(key, "llama-3") || starts_with(key, "llama3") ||
        starts_with(key, "meta-llama-3"))
        return ChatFormat::llama3;
    return std::nullopt;
}

// Compares the encoding name exactly, without the lowercasing and slash handling that model names
// get.
std::optional<ChatFormat> default_chat_format(std::string_view encoding) {
    if (encoding == "o200k_harmony") return ChatFormat::harmony;
    if (encoding == "llama3") return ChatFormat::llama3;
    if (encoding == "qwen3") return ChatFormat::qwen3;
    return std::nullopt;
}

const char* chat_format_name(ChatFormat format) {
    switch (format) {
        case ChatFormat::qwen3: return "qwen3";
        case ChatFormat::qwen25: return "qwen2.5";
        case ChatFormat::llama3: return "llama3";
        case ChatFormat::harmony: return "harmony";
    }
    // Reached just for a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new format is not handled.
    return "?";
}

ChatJsonStyle chat_json_style(ChatFormat format) {
    switch (format) {
        // Qwen3 writes a string of arguments as it is, Qwen2.5 and Llama 3
        // pass every value through tojson.
        case ChatFormat::qwen3: return {-1, true, false};
        case ChatFormat::qwen25: return {-1, false, false};
        case ChatFormat::llama3: return {4, false, false};
        // The whole namespace is a single entry in the conversation's tools, which is why
        // render_harmony writes tools[0] alone.
        case ChatFormat::harmony: return {-1, true, true};
    }
    return {-1, true, false};
}

uint32_t chat_special_id(const Tokenizer& t, std::string_view text, ChatFormat format) {
    // The lookup gives a position in t.specials, not a token id, so the id is read from that entry
    // below.
    const uint32_t index = t.special_index.find_text(text);
    if (index == SpecialIndex::kNone)
        throw std::invalid_argument("the " + std::string(chat_format_name(format)) + " chat format needs the token " +
                                    std::string(text) + ", which encoding " + t.name + " does not have");
    return t.specials[index].id;
}

// The output is cleared before dispatch, but a renderer can throw after it has begun writing, so
// out may hold part of a conversation after an exception.
void render_conversation(ChatFormat format, const Tokenizer& t, const Conversation& conversation,
                         const ChatOptions& options, ChatSegments& out) {
    out.clear();
    switch (format) {
        // The two Qwen formats share one renderer; the flag selects Qwen2.5 behaviour.
        case ChatFormat::qwen3: return render_qwen(t, conversation, options, false, out);
        case ChatFormat::qwen25: return render_qwen(t, conversation, options, true, out);
        case ChatFormat::llama3: return render_llama3(t, conversation, options, out);
        case ChatFormat::harmony: return render_harmony(t, conversation, options, out);
    }
}

}  // namespace fennimar
