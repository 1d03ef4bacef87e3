// Tokenizer::open: the route every Python Tokenizer takes, through the
// compiled file of the encoding. It lives here rather than in core/ so that
// the tokenizer and its loaders stay independent of the compiled format.

#include <stdexcept>

#include "compiled/compiled_store.h"
#include "core/builtin_encodings.h"
#include "core/tokenizer.h"

namespace fennimar {

std::unique_ptr<Tokenizer> Tokenizer::open(const std::string& data_dir, const std::string& encoding) {
    if (!find_builtin_encoding(encoding) && !is_safe_encoding_name(encoding))
        throw std::runtime_error(unknown_encoding_message(encoding));
    // The file system would see the path cut at the NUL: another directory.
    if (data_dir.find('\0') != std::string::npos)
        throw std::invalid_argument("fennimar: the data directory path holds a NUL character");
    return open_compiled_or_build(data_dir, encoding);
}

}  // namespace fennimar
