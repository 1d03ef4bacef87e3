// Rows are handed to the workers in blocks of neighbouring rows of one
// chunk: a block's ids go into one vector, so a document costs no
// allocation of its own, and joining the blocks is one copy of the ids.

#include "arrow/encode_column.h"

#include <algorithm>
#include <mutex>

#include "encode/chunk.h"
#include "encode/item_workers.h"
#include "unicode/utf8_validation.h"

namespace fennimar {
namespace {

// A block ends after this many text bytes or rows: small enough that two
// workers share a 6 MB batch evenly, large enough that handing out blocks
// costs nothing.
constexpr uint64_t kBlockBytes = 64 * 1024;
constexpr int64_t kBlockRows = 512;

struct Block {
    size_t chunk;
    int64_t begin, end;  // rows of the chunk
    int64_t first_row;   // of the column
    uint64_t bytes;      // of text
};

std::vector<Block> blocks_of(const TextColumn& column) {
    std::vector<Block> blocks;
    const auto& chunks = column.chunks();
    for (size_t c = 0; c < chunks.size(); ++c) {
        const int64_t start = column.chunk_starts()[c];
        int64_t begin = 0;
        uint64_t bytes = 0;
        std::string_view text;
        for (int64_t i = 0; i < chunks[c].length; ++i) {
            if (chunks[c].row(i, text)) bytes += text.size();
            if (bytes >= kBlockBytes || i + 1 - begin >= kBlockRows) {
                blocks.push_back({c, begin, i + 1, start + begin, bytes});
                begin = i + 1;
                bytes = 0;
            }
        }
        if (begin < chunks[c].length) blocks.push_back({c, begin, chunks[c].length, start + begin, bytes});
    }
    return blocks;
}

// The first row of a string column (in row order) holding invalid UTF-8,
// found by the workers in any order.
class FirstInvalidRow {
public:
    // Whether `text` of `row` is fine; records it otherwise.
    bool check(bool utf8, int64_t row, std::string_view text) {
        if (!utf8) return true;
        const size_t at = first_invalid_utf8(text);
        if (at == std::string_view::npos) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (row_ < 0 || row < row_) row_ = row, byte_ = at;
        return false;
    }
    void throw_if_any() const {
        if (row_ >= 0) throw InvalidUtf8Row(row_, byte_);
    }

private:
    std::mutex mutex_;
    int64_t row_ = -1;
    uint64_t byte_ = 0;
};

// Calls visit(row of the column, text or nullptr) for every row, block by
// block on the workers; a block stops at its first invalid row.
template <class Visit>
void for_each_row(const TextColumn& column, const std::vector<Block>& blocks, uint32_t threads, Visit&& visit) {
    FirstInvalidRow invalid;
    const bool utf8 = column.is_utf8();
    run_items_in_workers(blocks.size(), threads, [&](size_t b) {
        const Block& block = blocks[b];
        const TextChunk& chunk = column.chunks()[block.chunk];
        std::string_view text;
        for (int64_t i = block.begin; i < block.end; ++i) {
            const int64_t row = block.first_row + (i - block.begin);
            if (!chunk.row(i, text)) {
                visit(b, row, nullptr);
                continue;
            }
            if (!invalid.check(utf8, row, text)) return;
            visit(b, row, &text);
        }
    });
    invalid.throw_if_any();
}

uint64_t count_one(const Tokenizer& t, std::string_view text, std::optional<uint64_t> limit) {
    if (limit) return count_up_to(t, text, static_cast<size_t>(*limit));
    return t.count_ordinary(text);
}

}  // namespace

TokenLists encode_text_column(const Tokenizer& t, const TextColumn& column, uint32_t threads, bool with_special) {
    TokenLists out;
    const int64_t rows = column.size();
    out.offsets.assign(static_cast<size_t>(rows) + 1, 0);
    std::vector<uint8_t> is_null(static_cast<size_t>(rows), 0);
    // Each block's ids, and its rows' lengths in offsets[row + 1].
    const std::vector<Block> blocks = blocks_of(column);
    std::vector<std::vector<uint32_t>> block_ids(blocks.size());
    for_each_row(column, blocks, threads, [&](size_t b, int64_t row, const std::string_view* text) {
        std::vector<uint32_t>& ids = block_ids[b];
        // Room for the block's ids at once (as one text of its length would
        // reserve), growing by doubling past that: reserving each row's room
        // exactly would copy the block's ids again for every row.
        if (ids.capacity() == 0)
            ids.reserve(id_reservation(blocks[b].bytes) + 8 * static_cast<size_t>(blocks[b].end - blocks[b].begin));
        const size_t before = ids.size();
        if (text == nullptr) {
            is_null[static_cast<size_t>(row)] = 1;
        } else if (with_special) {
            const std::vector<uint32_t> own = t.encode_with_special(*text);
            ids.insert(ids.end(), own.begin(), own.end());
        } else {
            const size_t need = before + id_reservation(text->size());
            if (need > ids.capacity()) ids.reserve(std::max(need, 2 * ids.capacity()));
            t.encode_ordinary(*text, ids);
        }
        out.offsets[static_cast<size_t>(row) + 1] = static_cast<int64_t>(ids.size() - before);
    });
    for (int64_t r = 0; r < rows; ++r) out.offsets[r + 1] += out.offsets[r];
    out.ids.reserve(std::max<size_t>(1, static_cast<size_t>(out.offsets.back())));  // never a null buffer
    for (auto& ids : block_ids) {
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        std::vector<uint32_t>().swap(ids);
    }
    out.null_count = std::count(is_null.begin(), is_null.end(), 1);
    if (out.null_count) {
        out.validity.assign((static_cast<size_t>(rows) + 7) / 8, 0);
        for (int64_t r = 0; r < rows; ++r)
            if (!is_null[static_cast<size_t>(r)]) out.validity[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
    }
    return out;
}

std::vector<int64_t> count_text_column(const Tokenizer& t, const TextColumn& column, uint32_t threads,
                                       std::optional<uint64_t> limit) {
    std::vector<int64_t> counts(static_cast<size_t>(column.size()), 0);
    for_each_row(column, blocks_of(column), threads, [&](size_t, int64_t row, const std::string_view* text) {
        if (text != nullptr) counts[static_cast<size_t>(row)] = static_cast<int64_t>(count_one(t, *text, limit));
    });
    return counts;
}

std::vector<int64_t> count_texts(const Tokenizer& t, const std::vector<std::string_view>& texts, uint32_t threads,
                                 std::optional<uint64_t> limit) {
    std::vector<int64_t> counts(texts.size(), 0);
    run_items_in_workers(texts.size(), threads,
                         [&](size_t i) { counts[i] = static_cast<int64_t>(count_one(t, texts[i], limit)); });
    return counts;
}

}  // namespace fennimar
