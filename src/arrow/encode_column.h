#pragma once
// Encoding and counting a column of texts read from Arrow (text_column.h)
// on the batch workers, each row exactly as a single call would encode it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/text_column.h"
#include "arrow/token_lists.h"
#include "core/tokenizer.h"

namespace fennimar {

// A row of a string array that is not valid UTF-8 (ValueError in Python).
struct InvalidUtf8Row : std::runtime_error {
    InvalidUtf8Row(int64_t row, uint64_t byte)
        : std::runtime_error("fennimar: row " + std::to_string(row) + " of the array is not valid UTF-8 (at byte " +
                             std::to_string(byte) + ")"),
          row(row),
          byte(byte) {}
    int64_t row;
    uint64_t byte;
};

// The ids of every row; a null row is null in the result and has no ids.
// with_special: special-token strings become their ids (encode_with_special).
// Throws InvalidUtf8Row for the first row (in row order) of a string column
// that is not valid UTF-8, and what encoding throws; nothing is returned
// then.
TokenLists encode_text_column(const Tokenizer& t, const TextColumn& column, uint32_t threads, bool with_special);

// The number of ids encode_ordinary gives for each row (0 for a null row),
// keeping no ids. With a limit, a row's count may stop once it passes the
// limit, at some number greater than it (as count(text, limit) does).
// Throws as encode_text_column does.
std::vector<int64_t> count_text_column(const Tokenizer& t, const TextColumn& column, uint32_t threads,
                                       std::optional<uint64_t> limit);

// The same count for texts given as views (rows of a Python list).
std::vector<int64_t> count_texts(const Tokenizer& t, const std::vector<std::string_view>& texts, uint32_t threads,
                                 std::optional<uint64_t> limit);

}  // namespace fennimar
