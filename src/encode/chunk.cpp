#include "encode/chunk.h"

#include <algorithm>

#include "encode/token_offsets.h"
#include "scan/interruption.h"
#include "scan/piece_handoff.h"
#include "scan/scan_pieces.h"

namespace fennimar {

namespace {

inline bool is_char_start(std::string_view text, uint64_t pos) {
    return pos >= text.size() || (static_cast<uint8_t>(text[pos]) & 0xC0) != 0x80;
}

// The whole text's tokens: where each begins in the text, and which of them
// begin a piece at a position that also starts the same pieces when the text
// is encoded from there (not inside a stretch NFC rewrote).
struct TokenLayout {
    std::vector<uint64_t> start;        // one per token, then the text's length
    std::vector<uint8_t> clean_piece;   // one per token, then 1 for the end
};

// Records where each piece's tokens begin while encoding it exactly as
// encode_ordinary does (the same sink).
class PieceRecordingSink {
public:
    PieceRecordingSink(const Vocabulary& vocab, const uint8_t* text, uint32_t len, PieceCache* cache,
                       std::vector<uint32_t>& ranks, std::vector<uint32_t>& first_of_piece)
        : encode_(vocab, text, len, ranks, cache), ranks_(ranks), first_of_piece_(first_of_piece) {}
    void operator()(uint32_t offset, uint32_t length) {
        first_of_piece_.push_back(static_cast<uint32_t>(ranks_.size()));
        encode_(offset, length);
    }

private:
    EncodingSink encode_;
    std::vector<uint32_t>& ranks_;
    std::vector<uint32_t>& first_of_piece_;
};

TokenLayout layout_of(const Tokenizer& t, std::string_view text) {
    std::vector<uint32_t> ranks;
    ranks.reserve(id_reservation(text.size()));
    // Beyond the 4 GiB limit of one encode, encode_ordinary throws its own
    // error before it encodes anything.
    if (text.size() > 0xFFFFFFFFull) t.encode_ordinary(text, ranks);
    std::string normalized;
    std::vector<NfcRewrite> rewrites;
    std::string_view scanned = text;
    if (t.normalize_nfc && !text.empty() && nfc_quick_check(t.nfc_table, text.data(), text.size())) {
        normalized.reserve(text.size() + 16);
        nfc_normalize(t.nfc_table, text.data(), text.size(), normalized, &rewrites);
        if (normalized.size() > 0xFFFFFFFFull) t.encode_ordinary(normalized, ranks);  // throws the limit
        scanned = normalized;
    }
    std::vector<uint32_t> first_of_piece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(scanned.data());
    if (!scanned.empty()) {
        const PieceCachePool::Lease lease = lease_cache_for_text(t.vocab, scanned.size());
        PieceRecordingSink sink(t.vocab, bytes, static_cast<uint32_t>(scanned.size()), lease.cache(), ranks,
                                first_of_piece);
        InterruptibleSink<PieceRecordingSink> checked(sink);  // answers Ctrl-C as encode_ordinary does
        scan_pieces(t.uniclass, t.uniclass_o200k, t.scan_o200k, t.scan_llama3, t.scan_qwen, t.scan_tekken, bytes,
                    static_cast<uint32_t>(scanned.size()), checked);
        checked.finish(static_cast<uint32_t>(scanned.size()));
    }
    TokenLayout layout;
    const size_t n = ranks.size();
    layout.start.resize(n + 1);
    layout.clean_piece.assign(n + 1, 0);
    for (uint32_t i : first_of_piece) layout.clean_piece[i] = 1;
    EncodedToText to_text(rewrites);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        layout.start[i] = rewrites.empty() ? at : to_text.map(at);
        if (!rewrites.empty() && to_text.last_was_inside()) layout.clean_piece[i] = 0;
        at += t.vocab.length_of(ranks[i]);
    }
    layout.start[n] = text.size();
    layout.clean_piece[n] = 1;
    return layout;
}

// Chunk boundaries are byte positions of the text. Where the chunks end is
// decided by re-encoding candidates; the whole text's tokens only guide the
// first guess and let a chunk's count reuse them up to its last safe cut.
class Chunker {
public:
    Chunker(const Tokenizer& t, std::string_view text, uint32_t max_tokens)
        : t_(t), text_(text), max_(max_tokens), layout_(layout_of(t, text)) {
        const auto& start = layout_.start;
        for (size_t i = 0; i < start.size(); ++i) {
            const bool distinct = i == 0 || start[i] > start[i - 1];
            if (distinct && layout_.clean_piece[i] && is_char_start(text, start[i])) {
                piece_ends_.push_back(start[i]);
                piece_tokens_.push_back(i);
            }
        }
    }

    // Where the chunk that begins at byte `from` ends.
    uint64_t chunk_end(uint64_t from) {
        // First guess from the whole text's ids, then move by whole pieces
        // until the chunk fits and the next piece would not.
        const size_t first = static_cast<size_t>(
            std::upper_bound(piece_ends_.begin(), piece_ends_.end(), from) - piece_ends_.begin());
        const size_t from_index = index_at_or_after(from);
        const size_t fitting = static_cast<size_t>(
            std::upper_bound(piece_tokens_.begin(), piece_tokens_.end(), from_index + max_) - piece_tokens_.begin());
        size_t j = fitting > first ? fitting - 1 : first;
        // A piece far longer than the budget cannot fit: skip re-encoding it.
        if (j == first && piece_tokens_[first] - from_index > 4 * size_t{max_} + 16)
            return cut_inside_piece(from, piece_ends_[first]);
        if (fits(from, piece_ends_[j])) {
            while (j + 1 < piece_ends_.size() && fits(from, piece_ends_[j + 1])) ++j;
            return piece_ends_[j];
        }
        while (j > first) {
            --j;
            if (fits(from, piece_ends_[j])) return piece_ends_[j];
        }
        // The first piece alone is too long: cut it between its tokens.
        return cut_inside_piece(from, piece_ends_[first]);
    }

    // Where the chunk after [from, end) begins: at the start of its own
    // overlap-th last token, moved back to a piece boundary or else a token
    // start of the whole text after `from`; at `end` when there is none.
    uint64_t next_start(uint64_t from, uint64_t end, uint32_t overlap) {
        if (overlap == 0) return end;
        const uint64_t target = overlap_start(from, end, overlap);
        if (target == kNoTarget) return end;
        auto piece = std::upper_bound(piece_ends_.begin(), piece_ends_.end(), target);
        if (piece != piece_ends_.begin() && *(piece - 1) > from) return *(piece - 1);
        const auto& start = layout_.start;
        for (size_t i = index_at_or_after(target + 1); i-- > 0 && start[i] > from;)
            if (is_char_start(text_, start[i])) return start[i];
        return end;
    }

private:
    static constexpr uint64_t kNoTarget = ~uint64_t{0};

    // Where the chunk text[from, end)'s own overlap-th last token begins, or
    // kNoTarget when it has no more tokens than that.
    uint64_t overlap_start(uint64_t from, uint64_t end, uint32_t overlap) {
        // Only the part after the last safe cut needs encoding again.
        uint64_t cut = from;
        size_t cut_index = 0;
        const bool reuse = last_safe_cut(from, end, cut, cut_index);
        if (!reuse) cut = from;
        const std::string_view tail = text_.substr(cut, end - cut);
        ids_.clear();
        t_.encode_ordinary(tail, ids_);
        if (ids_.size() >= overlap)
            return cut + token_starts(t_, tail, ids_, nullptr, PositionUnit::bytes)[ids_.size() - overlap];
        const size_t before = overlap - ids_.size();  // still to take from the whole text's tokens
        if (!reuse || cut_index - index_at_or_after(from) < before) return kNoTarget;
        return layout_.start[cut_index - before];
    }

    size_t index_at_or_after(uint64_t pos) const {
        return static_cast<size_t>(std::lower_bound(layout_.start.begin(), layout_.start.end(), pos) -
                                   layout_.start.begin());
    }

    // Whether text[from, to) encodes on its own to at most max_tokens ids.
    bool fits(uint64_t from, uint64_t to) { return count(from, to) <= max_; }

    // The last safe cut inside text[from, to) and the whole text's token
    // index there, when `from` is a clean piece boundary: the chunk's own
    // ids before the cut are then the whole text's. Returns false otherwise.
    bool last_safe_cut(uint64_t from, uint64_t to, uint64_t& cut, size_t& index) const {
        if (!std::binary_search(piece_ends_.begin(), piece_ends_.end(), from)) return false;
        for (uint64_t y = to - 1; y > from; --y) {
            if (!is_piece_safe_cut(text_, y)) continue;
            index = index_at_or_after(y);
            if (index >= layout_.start.size() || layout_.start[index] != y) return false;
            cut = y;
            return true;
        }
        return false;
    }

    size_t count(uint64_t from, uint64_t to) {
        uint64_t cut;
        size_t index;
        if (last_safe_cut(from, to, cut, index)) return (index - index_at_or_after(from)) + encoded_count(cut, to);
        return encoded_count(from, to);
    }

    size_t encoded_count(uint64_t from, uint64_t to) {
        ids_.clear();
        t_.encode_ordinary(text_.substr(from, to - from), ids_);
        return ids_.size();
    }

    // The longest run from `from` inside the piece ending at piece_end that
    // fits, ending where a token of the whole text starts or, when not even
    // one token fits, at a character boundary; at least one character.
    uint64_t cut_inside_piece(uint64_t from, uint64_t piece_end) {
        // Token starts inside the piece, at characters, as far as a chunk
        // could reach (a piece may be megabytes long: looking further for
        // every chunk would make cutting it quadratic).
        std::vector<uint64_t> cuts;
        const auto& start = layout_.start;
        const size_t from_index = index_at_or_after(from);
        const size_t reach = from_index + 4 * size_t{max_} + 16;
        for (size_t i = index_at_or_after(from + 1); i < start.size() && i <= reach && start[i] < piece_end; ++i)
            if (is_char_start(text_, start[i]) && (cuts.empty() || start[i] > cuts.back())) cuts.push_back(start[i]);
        // Start from the whole text's guess, then step cut by cut.
        size_t j = 0;
        while (j + 1 < cuts.size() && index_at_or_after(cuts[j + 1]) - from_index <= max_) ++j;
        if (!cuts.empty()) {
            if (fits(from, cuts[j])) {
                while (j + 1 < cuts.size() && fits(from, cuts[j + 1])) ++j;
                return cuts[j];
            }
            while (j > 0)
                if (fits(from, cuts[--j])) return cuts[j];
        }
        // Not one token fits: the longest run of whole characters that does.
        const uint64_t limit = cuts.empty() ? piece_end : cuts[0];
        uint64_t best = next_char(from);
        for (uint64_t p = next_char(best); p < limit && fits(from, p); p = next_char(p)) best = p;
        return best;
    }

    uint64_t next_char(uint64_t p) const {
        ++p;
        while (p < text_.size() && !is_char_start(text_, p)) ++p;
        return p;
    }

    const Tokenizer& t_;
    std::string_view text_;
    uint32_t max_;
    TokenLayout layout_;
    std::vector<uint64_t> piece_ends_;    // positions where a chunk may end at a piece boundary (0 and the end too)
    std::vector<size_t> piece_tokens_;    // the whole text's token index at each of them
    std::vector<uint32_t> ids_;         // scratch for re-encoding
};

}  // namespace

std::vector<ByteSpan> chunk_spans(const Tokenizer& t, std::string_view text, uint32_t max_tokens, uint32_t overlap,
                                  size_t max_chunks) {
    std::vector<ByteSpan> spans;
    if (text.empty() || max_chunks == 0) return spans;
    Chunker chunker(t, text, max_tokens);
    uint64_t from = 0, end = chunker.chunk_end(0);
    for (;;) {
        spans.push_back({from, end});
        if (end >= text.size() || spans.size() >= max_chunks) return spans;
        uint64_t next = chunker.next_start(from, end, overlap);
        uint64_t next_end = chunker.chunk_end(next);
        // A chunk must reach past the previous one; where the overlap would
        // prevent that, it is dropped for this chunk.
        if (next != end && next_end <= end) {
            next = end;
            next_end = chunker.chunk_end(end);
        }
        from = next;
        end = next_end;
    }
}

uint64_t truncated_length(const Tokenizer& t, std::string_view text, uint32_t max_tokens) {
    const std::vector<ByteSpan> first = chunk_spans(t, text, max_tokens, 0, 1);
    if (first.empty()) return 0;
    // A chunk exceeds the budget only when it is the one character that
    // alone needs more ids; a truncation never does, so it is then empty.
    const uint64_t end = first[0].end;
    uint64_t one_char = 1;
    while (one_char < text.size() && !is_char_start(text, one_char)) ++one_char;
    if (end == one_char && count_up_to(t, text.substr(0, end), max_tokens) > max_tokens) return 0;
    return end;
}

size_t count_up_to(const Tokenizer& t, std::string_view text, size_t limit) {
    // Encoded in blocks cut at safe cuts, so the sum is the whole count.
    constexpr size_t kBlock = 64 * 1024;
    std::vector<uint32_t> ids;
    size_t total = 0, from = 0;
    while (from < text.size()) {
        size_t to = text.size();
        if (text.size() - from > 2 * kBlock) {
            to = from + kBlock;
            while (to < text.size() && !is_piece_safe_cut(text, to)) ++to;
        }
        ids.clear();
        ids.reserve(id_reservation(to - from));
        t.encode_ordinary(text.substr(from, to - from), ids);
        total += ids.size();
        if (total > limit) return total;
        from = to;
    }
    return total;
}

}  // namespace fennimar
