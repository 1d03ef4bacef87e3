#pragma once
// A column of texts read in place from Arrow arrays: string, large_string,
// string_view, binary, large_binary and binary_view arrays, dictionaries of
// any of them, a one-column struct (a record batch) holding one, with nulls
// and slices, in one chunk or many. Nothing is copied: each row is a view
// into the producer's buffers, which the column keeps (it owns the arrays
// and releases each exactly once when destroyed).
//
// Everything a row lookup relies on is checked once, when a chunk is added:
// the layout the format promises, offsets that never go back, dictionary
// indices and view references inside what they index. What the interface
// cannot tell (the byte length of a buffer) is taken from the producer.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/owned_arrow.h"

namespace fennimar {

// The input is not an array of texts (TypeError in Python).
struct ArrowTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The input breaks the interface's rules, or its producer failed
// (ValueError in Python).
struct ArrowInputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A readable name for an Arrow format string, for messages ("int64",
// "large_string", "list").
std::string arrow_type_name(const ArrowSchema& schema);

// The buffers of one string or binary array (the values of a dictionary,
// or the column itself).
struct TextValues {
    enum class Layout { offsets32, offsets64, views };
    Layout layout = Layout::offsets32;
    int64_t offset = 0;  // the array's own offset
    int64_t length = 0;
    const uint8_t* validity = nullptr;
    const void* offsets_or_views = nullptr;
    const uint8_t* data = nullptr;  // offsets layouts
    std::vector<const uint8_t*> view_buffers;
    std::vector<int64_t> view_buffer_sizes;

    bool is_valid(int64_t physical) const {
        return validity == nullptr || ((validity[physical >> 3] >> (physical & 7)) & 1) != 0;
    }
    // The bytes at physical index `physical` (offset applied).
    std::string_view at(int64_t physical) const;
};

// One chunk: a text array, perhaps dictionary-encoded, perhaps the one
// column of a struct.
struct TextChunk {
    int64_t length = 0;
    // The enclosing struct, when the chunk is a record batch.
    bool in_struct = false;
    int64_t struct_offset = 0;
    const uint8_t* struct_validity = nullptr;
    // The column array (dictionary indices when `dictionary`).
    int64_t column_offset = 0;
    const uint8_t* column_validity = nullptr;
    bool dictionary = false;
    char index_format = 0;  // c C s S i I l L
    const void* indices = nullptr;
    TextValues values;

    // False for a null row; otherwise sets `text` to the row's bytes.
    bool row(int64_t i, std::string_view& text) const;
};

class TextColumn {
public:
    // Takes over `schema`. A struct type (a record batch) is read through
    // its column named `column`, or its only column when `column` is empty.
    // Throws ArrowTypeError for a type that holds no texts.
    TextColumn(OwnedSchema schema, const std::string& column);
    TextColumn(TextColumn&&) = default;
    TextColumn& operator=(TextColumn&&) = default;

    // Takes over `array`, an array of the schema's type; throws
    // ArrowInputError, leaving the column as it was, when it breaks the
    // layout its type promises.
    void add_chunk(OwnedArray array);

    // Takes over `stream`, reads every array it gives and releases it.
    // Throws ArrowTypeError when its schema is not this column's type and
    // ArrowInputError when the producer fails.
    static TextColumn from_stream(OwnedStream stream, const std::string& column);

    // True for string arrays (whose rows must be valid UTF-8), false for
    // binary ones.
    bool is_utf8() const { return utf8_; }
    int64_t size() const { return size_; }
    // Rows before each chunk, and after the last (size() + 1 ... one more
    // than the chunks).
    const std::vector<int64_t>& chunk_starts() const { return starts_; }
    const std::vector<TextChunk>& chunks() const { return chunks_; }
    // Text bytes of the non-null rows.
    uint64_t text_bytes() const { return text_bytes_; }

private:
    // The arrays must stay where they are: the chunks view their buffers.
    OwnedSchema schema_;
    std::vector<std::unique_ptr<OwnedArray>> arrays_;
    std::vector<TextChunk> chunks_;
    std::vector<int64_t> starts_{0};
    int64_t size_ = 0;
    uint64_t text_bytes_ = 0;
    bool utf8_ = true;
    // Where the text column sits: its index among the struct's children,
    // or -1 when the schema is the column itself.
    int64_t child_ = -1;
};

}  // namespace fennimar
