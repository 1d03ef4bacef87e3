/*
 * Resolves an encoding name to its row of the built-in table by exact, case-sensitive comparison,
 * tells whether another name may become part of a file path, and words the error for an unknown
 * one.
 */
#include "core/builtin_encodings.h"

namespace fennimar {

const BuiltinEncoding* find_builtin_encoding(const std::string& name) {
    for (const BuiltinEncoding& row : kBuiltinEncodings) {
        if (name == row.name) return &row;
        // Unused alias slots are nullptr, and comparing a std::string with a null pointer is
        // undefined, so the null test comes first.
        for (const char* alias : row.aliases)
            if (alias != nullptr && name == alias) return &row;
    }
    return nullptr;
}

bool is_safe_encoding_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::string unknown_encoding_message(const std::string& name) {
    std::string listed;
    for (const BuiltinEncoding& row : kBuiltinEncodings) listed += std::string(listed.empty() ? "" : ", ") + row.name;
    return "fennimar: unknown encoding: " + name + " (built-in: " + listed +
           "; or import one: fennimar.import_tokenizer() from Python, `fennimar import FILE NAME` from a shell)";
}

}  // namespace fennimar
