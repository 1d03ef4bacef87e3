#pragma once
// The pre-tokenization scanner an encoding uses. The tokenizer keeps the
// choice as four flags (see ScannerFlags), which is what the scan driver reads.
// The values are stored in compiled files: new kinds go at the end.

#include <optional>
#include <string_view>

namespace fennimar {

enum class ScannerKind { cl100k, o200k, llama3, qwen, tekken, gpt2 };

// gpt2 is the one combination construction never made for another kind,
// scan_llama3 and scan_qwen together, so that every caller that passes the
// four flags along reaches the GPT-2 scanner unchanged.
struct ScannerFlags {
    bool scan_o200k = false;
    bool scan_llama3 = false;
    bool scan_qwen = false;
    bool scan_tekken = false;
};

inline ScannerFlags flags_of(ScannerKind kind) {
    switch (kind) {
        case ScannerKind::o200k: return {true, false, false, false};
        case ScannerKind::llama3: return {false, true, false, false};
        case ScannerKind::qwen: return {false, false, true, false};
        case ScannerKind::tekken: return {true, false, false, true};
        case ScannerKind::gpt2: return {false, true, true, false};
        case ScannerKind::cl100k: break;
    }
    return {};
}

// o200k and tekken read the five-class table; the others the three-class one.
inline bool uses_five_class_table(ScannerKind kind) {
    return kind == ScannerKind::o200k || kind == ScannerKind::tekken;
}

inline const char* scanner_name(ScannerKind kind) {
    switch (kind) {
        case ScannerKind::o200k: return "o200k";
        case ScannerKind::llama3: return "llama3";
        case ScannerKind::qwen: return "qwen";
        case ScannerKind::tekken: return "tekken";
        case ScannerKind::gpt2: return "gpt2";
        case ScannerKind::cl100k: break;
    }
    return "cl100k";
}

inline std::optional<ScannerKind> scanner_from_name(std::string_view name) {
    if (name == "cl100k") return ScannerKind::cl100k;
    if (name == "o200k") return ScannerKind::o200k;
    if (name == "llama3") return ScannerKind::llama3;
    if (name == "qwen") return ScannerKind::qwen;
    if (name == "tekken") return ScannerKind::tekken;
    if (name == "gpt2") return ScannerKind::gpt2;
    return std::nullopt;
}

}  // namespace fennimar
