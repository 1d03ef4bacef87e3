#pragma once
// The built-in encodings: one plain table that Tokenizer::load reads, and the
// test-only module shows to the tests that compare it with the Python package's
// catalogue. Every other encoding is defined by a ".enc" file.

#include <cstdint>
#include <string>

#include "core/scanner_kind.h"

namespace fennimar {

struct BuiltinEncoding {
    const char* name;
    const char* aliases[2];  // other names that load the same files; nullptr pads
    const char* vocab_file;  // file names in the data directory
    const char* special_file;
    ScannerKind scanner;  // also chooses the class table (class_table_file)
    bool nfc;             // reads nfc.bin
    uint32_t id_offset;
};

// In the order the unknown-encoding message lists them.
inline constexpr BuiltinEncoding kBuiltinEncodings[] = {
    {"cl100k_base", {}, "cl100k.vocab", "cl100k.special", ScannerKind::cl100k, false, 0},
    {"o200k_base", {}, "o200k.vocab", "o200k.special", ScannerKind::o200k, false, 0},
    {"o200k_harmony", {}, "o200k.vocab", "o200k_harmony.special", ScannerKind::o200k, false, 0},
    {"llama3", {}, "llama3.vocab", "llama3.special", ScannerKind::llama3, false, 0},
    {"llama4", {}, "llama4.vocab", "llama4.special", ScannerKind::o200k, false, 0},
    {"qwen3", {"qwen2.5", "qwen"}, "qwen3.vocab", "qwen3.special", ScannerKind::qwen, true, 0},
    {"r50k_base", {"gpt2"}, "r50k.vocab", "r50k.special", ScannerKind::gpt2, false, 0},
};

inline const char* class_table_file(ScannerKind kind) {
    return uses_five_class_table(kind) ? "uniclass_o200k.bin" : "uniclass.bin";
}

constexpr const char* kNfcTableFile = "nfc.bin";

// The row whose name or alias is `name`, or nullptr.
const BuiltinEncoding* find_builtin_encoding(const std::string& name);

// An encoding name is joined into file paths ("<name>.enc", "<name>.fmc"): a
// name that could leave the data directory or be cut short is refused before
// it reaches the file system.
bool is_safe_encoding_name(const std::string& name);

// The text of the error for a name that is neither built in nor defined.
std::string unknown_encoding_message(const std::string& name);

}  // namespace fennimar
