#pragma once
// How a piece found by a scanner reaches the piece encoders.

#include <cstdint>
#include <iterator>
#include <vector>

#include "bpe/merge_loop.h"
#include "bpe/piece_cache.h"
#include "bpe/piece_encoder.h"
#include "vocab/vocabulary.h"

namespace fennimar {

// Pieces that begin with a three-byte UTF-8 character (most CJK text), or
// with one ASCII byte and then one (" \xe4\xb8\xad...", a word led by a
// space or a sign), go to the encoder built for them; the test looks at the
// first four bytes only.
inline bool starts_with_three_byte_char(const uint8_t* p, uint32_t n) {
    return n >= 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
}
inline bool leads_into_three_byte_char(const uint8_t* p, uint32_t n) {
    return starts_with_three_byte_char(p, n) || (n >= 4 && p[0] < 0x80 && starts_with_three_byte_char(p + 1, n - 1));
}

// The piece's ranks from the encoder its bytes call for, appended to out.
inline void encode_piece_by_route(const Vocabulary& vocab, const uint8_t* p, uint32_t n,
                                  std::vector<uint32_t>& out) {
    if (!vocab.merge_loop_guard.empty() && vocab.merge_loop_guard.touches(vocab, p, n)) {
        encode_piece_merge_loop(vocab, p, n, out);
    } else if (leads_into_three_byte_char(p, n)) {
        encode_piece_utf8(vocab, p, n, out);
    } else {
        encode_piece(vocab, p, n, vocab.longest_prefix(p, n), out);
    }
}

// The piece cache to encode a text of `len` bytes with. A long text first
// gets the per-process tables it will write all over onto huge pages: the
// memo here, the piece cache by its lease.
inline PieceCachePool::Lease lease_cache_for_text(const Vocabulary& vocab, uint64_t len) {
    if (len >= PieceCachePool::kLongText) vocab.merges.move_memo_to_huge_pages();
    return PieceCachePool::Lease(vocab.piece_caches.get(), vocab.piece_cache_seed, len);
}

// The scanners' sink in production: encodes each piece of text[0..len) as
// soon as it is found and appends its ranks to `out`, through `cache` when
// there is one (a piece's ranks depend on its bytes only, so a cached piece
// gives the ranks its encoder would).
class EncodingSink {
public:
    EncodingSink(const Vocabulary& vocab, const uint8_t* text, uint32_t len, std::vector<uint32_t>& out,
                 PieceCache* cache)
        : vocab_(vocab), text_(text), len_(len), out_(out), cache_(cache) {}

    // Inline up to the cache probe; the encoders are behind one call.
    void operator()(uint32_t offset, uint32_t length) {
        const uint8_t* p = text_ + offset;
        if (cache_ == nullptr || length > PieceCache::kMaxPieceBytes) {
            encode_long(p, length, len_ - offset);
            return;
        }
        const PieceCache::Key key = PieceCache::key_of(p, length, len_ - offset);
        PieceCache::Entry& entry = cache_->slot_of(key);
        if (PieceCache::holds(entry, key)) {
            for (uint32_t i = 0; i < entry.count; ++i) out_.push_back(entry.ranks[i]);
            return;
        }
        encode_and_remember(p, length, key, entry);
    }

private:
    // Pieces too long for the short table: the long one, or no cache.
    __attribute__((noinline)) void encode_long(const uint8_t* p, uint32_t length, size_t readable) {
        if (cache_ == nullptr || length > PieceCache::kMaxLongPieceBytes) {
            encode_piece_by_route(vocab_, p, length, out_);
            return;
        }
        const PieceCache::LongKey key = PieceCache::long_key_of(p, length, readable);
        PieceCache::LongEntry& entry = cache_->long_slot_of(key);
        if (PieceCache::holds(entry, key)) {
            out_.insert(out_.end(), entry.ranks, entry.ranks + entry.count);
            return;
        }
        encode_into(p, length, key, entry);
    }

    __attribute__((noinline)) void encode_and_remember(const uint8_t* p, uint32_t length, const PieceCache::Key& key,
                                                       PieceCache::Entry& entry) {
        if (cache_->take_seeded(entry, key)) {
            out_.insert(out_.end(), entry.ranks, entry.ranks + entry.count);
            return;
        }
        encode_into(p, length, key, entry);
    }

    // A miss: encodes the piece and records its ranks in `entry` when they fit.
    template <class Key, class Entry>
    void encode_into(const uint8_t* p, uint32_t length, const Key& key, Entry& entry) {
        const size_t before = out_.size();
        encode_piece_by_route(vocab_, p, length, out_);
        const size_t count = out_.size() - before;
        if (count <= std::size(entry.ranks)) {
            PieceCache::store(entry, key, out_.data() + before, static_cast<uint32_t>(count));
        }
    }

    const Vocabulary& vocab_;
    const uint8_t* text_;
    uint32_t len_;
    std::vector<uint32_t>& out_;
    PieceCache* cache_;
};

}  // namespace fennimar
