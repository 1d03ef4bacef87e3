#include "core/builtin_encodings.h"

namespace fennimar {

const BuiltinEncoding* find_builtin_encoding(const std::string& name) {
    for (const BuiltinEncoding& row : kBuiltinEncodings) {
        if (name == row.name) return &row;
        for (const char* alias : row.aliases)
            if (alias != nullptr && name == alias) return &row;
    }
    return nullptr;
}

std::string unknown_encoding_message(const std::string& name) {
    std::string listed;
    for (const BuiltinEncoding& row : kBuiltinEncodings) listed += std::string(listed.empty() ? "" : ", ") + row.name;
    return "fennimar: unknown encoding: " + name + " (built-in: " + listed +
           "; or import one: fennimar.import_tokenizer() from Python, tools/import_tokenizer from a checkout)";
}

}  // namespace fennimar
