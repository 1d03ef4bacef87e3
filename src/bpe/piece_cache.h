#pragma once
// PieceCache: short pieces mapped to their ranks, in front of the piece
// encoders. Most pieces of real text repeat (" the", "ing", "{\n"), and a
// piece's ranks depend on its bytes alone, so a hit replaces the prefix
// walks and pair tests of the piece by one cache line.
//
//   - A piece of up to kMaxPieceBytes bytes is a key of two 64-bit words
//     (its bytes, zero-padded) and its length; an entry holds the key and up
//     to kMaxRanks ranks in 32 bytes. Pieces of up to kMaxLongPieceBytes
//     bytes and kMaxLongRanks ranks go to a second table of 64-byte entries
//     (below); longer ones bypass the cache. (Nearly every piece of prose and
//     code fits: 4-5 bytes on average in English and code, 8 in Russian.)
//   - Direct-mapped, kSlots entries (1 MiB), overwritten on every miss that
//     fits: frequent pieces come back at once after a rare one evicts them,
//     and the memory is bounded whatever the input. The size is a
//     compromise: a text of many different words (German, French and
//     Spanish prose) evicts its frequent pieces from a smaller cache, while
//     a larger one crowds the pair memo and the index out of the core's
//     2 MiB L2, so that a hit costs the cache miss it was meant to save.
//   - An entry is compared on the whole key, so a hit is exactly that piece.
//
// Each encoding call takes a cache from the vocabulary's PieceCachePool for
// its whole text and gives it back at the end, so a cache is only ever used
// by one thread at a time and needs no atomics per piece. The pool keeps up
// to kPoolSize caches (one per thread encoding at the same time); a call that
// finds them all in use encodes without one. Caches live and die with the
// vocabulary, so a cache never outlives the ranks it holds, and batch workers
// (new threads every call) find the caches warmed by earlier calls.
//
// A cache leased for a long text (kLongText bytes or more) lives on huge
// pages where the kernel offers them (base/huge_page_block.h): such a text
// writes to every page of it, and a fresh process would otherwise take a page
// fault for each. A cache made for short texts is replaced by one on huge
// pages the first time a long text leases it (a short text leaves few entries
// to lose), so that processes that only ever see short texts keep touching
// just the pages they use.
//
// A new cache starts from the vocabulary's seed when it has one: the cache a
// tokenizer would hold after meeting its vocabulary's most frequent tokens as
// pieces (made when the encoding is compiled, see compiled/warm_piece_cache.h),
// so the first text of a process does not pay for filling it. The seed is
// read where it lies (in a compiled file, pages shared by every process) and
// a slot takes its seed entry the first time it is missed while still empty:
// the cache then behaves as a copy of the seed would, without copying 1 MiB
// before a first short text.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "base/huge_page_block.h"
#include "base/table.h"

namespace fennimar {

namespace internal {

struct KeepBytesMasks {
    uint64_t word[33][4];  // [n]: the masks of the four key words that keep the first n bytes
};

constexpr KeepBytesMasks keep_bytes_masks() {
    KeepBytesMasks m{};
    for (uint32_t n = 0; n <= 32; ++n)
        for (uint32_t w = 0; w < 4; ++w)
            m.word[n][w] = n <= 8 * w ? 0 : n >= 8 * w + 8 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - 8 * (n - 8 * w));
    return m;
}

inline constexpr KeepBytesMasks kKeepBytes = keep_bytes_masks();

}  // namespace internal

class PieceCache {
public:
    static constexpr uint32_t kMaxPieceBytes = 16;
    static constexpr uint32_t kMaxRanks = 3;
    static constexpr uint32_t kSlotBits = 15;
    static constexpr uint32_t kSlots = 1u << kSlotBits;

    struct Key {
        uint64_t word[2];
        uint32_t length;
    };

    struct alignas(32) Entry {
        uint64_t word[2];
        uint8_t length;  // 0: empty (pieces are never empty)
        uint8_t count;   // ranks stored
        uint32_t ranks[kMaxRanks];
    };
    static_assert(sizeof(Entry) == 32, "two entries per cache line");
    static_assert(kMaxPieceBytes == 16, "the key is two words; internal::kKeepBytes masks them");

    // An empty cache, starting from `seed` (kSlots entries, which must
    // outlive the cache) when given; on huge pages when asked for and the
    // kernel offers them.
    explicit PieceCache(const Entry* seed = nullptr, bool huge_pages = false);
    ~PieceCache();
    PieceCache(const PieceCache&) = delete;
    PieceCache& operator=(const PieceCache&) = delete;

    // The key of p[0..n), n <= kMaxPieceBytes. `readable` is how many bytes
    // from p may be read (at least n): with 16 or more the key is two plain
    // loads, otherwise the bytes are copied.
    static Key key_of(const uint8_t* p, uint32_t n, size_t readable) {
        Key k;
        k.length = n;
        load_key_words(k.word, p, n, readable);
        return k;
    }

    static uint32_t slot_index(const Key& k) {
        uint64_t h = (k.word[0] ^ k.length) * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ k.word[1]) * 0xBF58476D1CE4E5B9ull;
        return static_cast<uint32_t>(h >> (64 - kSlotBits));
    }

    Entry& slot_of(const Key& k) { return entries_[slot_index(k)]; }

    // Whether it was made to be on huge pages (it is, unless mapping them failed).
    bool asked_for_huge_pages() const { return asked_for_huge_pages_; }

    // After a miss on `entry` (the slot of k): when the slot is still empty
    // and the seed holds k there, takes the seed's entry into the slot and
    // returns true.
    bool take_seeded(Entry& entry, const Key& k) const {
        if (seed_ == nullptr || entry.length != 0) return false;
        const Entry& seeded = seed_[&entry - entries_];
        if (!holds(seeded, k)) return false;
        entry = seeded;
        return true;
    }

    // ---- pieces of kMaxPieceBytes + 1 to kMaxLongPieceBytes bytes ----
    // Words of Cyrillic, Greek and other two-byte scripts are mostly this
    // long (in Russian prose about 40% of the bytes), and they repeat as
    // short pieces do. A second table of 64-byte entries holds them; its
    // pages are touched only by text that has such pieces.
    static constexpr uint32_t kMaxLongPieceBytes = 32;
    static constexpr uint32_t kMaxLongRanks = 6;
    static constexpr uint32_t kLongSlotBits = 13;
    static constexpr uint32_t kLongSlots = 1u << kLongSlotBits;

    struct LongKey {
        uint64_t word[4];
        uint32_t length;
    };

    struct alignas(64) LongEntry {
        uint64_t word[4];
        uint8_t length;  // 0: empty
        uint8_t count;
        uint32_t ranks[kMaxLongRanks];
    };
    static_assert(sizeof(LongEntry) == 64, "one entry per cache line");

    // The key of p[0..n), kMaxPieceBytes < n <= kMaxLongPieceBytes; as key_of.
    static LongKey long_key_of(const uint8_t* p, uint32_t n, size_t readable) {
        LongKey k;
        k.length = n;
        load_key_words(k.word, p, n, readable);
        return k;
    }

    static uint32_t long_slot_index(const LongKey& k) {
        uint64_t h = (k.word[0] ^ k.length) * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ k.word[1]) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 29) ^ k.word[2]) * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ k.word[3]) * 0xBF58476D1CE4E5B9ull;
        return static_cast<uint32_t>(h >> (64 - kLongSlotBits));
    }

    LongEntry& long_slot_of(const LongKey& k) { return long_entries_[long_slot_index(k)]; }

    // For both tables (Entry with Key, LongEntry with LongKey): whether the
    // entry holds exactly that piece, and recording a piece's ranks (at most
    // the entry's room) in it.
    template <class E, class K>
    static bool holds(const E& e, const K& k) {
        static_assert(sizeof e.word == sizeof k.word, "an entry and its key have the same words");
        if (e.length != k.length) return false;
        for (size_t w = 0; w < std::size(k.word); ++w)
            if (e.word[w] != k.word[w]) return false;
        return true;
    }

    template <class E, class K>
    static void store(E& e, const K& k, const uint32_t* ranks, uint32_t count) {
        static_assert(sizeof e.word == sizeof k.word, "an entry and its key have the same words");
        std::memcpy(e.word, k.word, sizeof e.word);
        e.length = static_cast<uint8_t>(k.length);
        e.count = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i) e.ranks[i] = ranks[i];
    }

private:
    // The key words of p[0..n): its bytes, zero-padded. With a whole key's
    // worth of readable bytes that is plain loads and masks (the piece's
    // bytes are the low bytes of each word), otherwise a copy.
    template <size_t kWords>
    static void load_key_words(uint64_t (&word)[kWords], const uint8_t* p, uint32_t n, size_t readable) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (readable >= sizeof word) {
            std::memcpy(word, p, sizeof word);
            for (size_t w = 0; w < kWords; ++w) word[w] &= internal::kKeepBytes.word[n][w];
            return;
        }
#endif
        (void)readable;
        for (uint64_t& w : word) w = 0;
        std::memcpy(word, p, n);
    }

    Entry* entries_;  // kSlots entries, zeroed (empty) at first
    const Entry* seed_;  // kSlots entries, or null
    void* block_ = nullptr;  // the allocation entries_ is aligned within (not on huge pages)
    LongEntry* long_entries_;  // kLongSlots entries, zeroed at first
    void* long_block_ = nullptr;
    HugePageBlock huge_;  // both tables, when on huge pages
    bool asked_for_huge_pages_ = false;
};

class PieceCachePool {
public:
    static constexpr uint32_t kPoolSize = 4;
    // Texts of at least this many bytes lease caches on huge pages.
    static constexpr uint64_t kLongText = 64 * 1024;

    // A cache for the caller's exclusive use until the lease ends, to encode
    // a text of text_length bytes; null when every cache is leased (the
    // caller then encodes without one). A cache the lease creates starts from
    // `seed` (kSlots entries, or empty for an empty cache), which must
    // outlive the pool.
    class Lease {
    public:
        Lease(PieceCachePool* pool, const Table<PieceCache::Entry>& seed, uint64_t text_length);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PieceCache* cache() const { return cache_; }

    private:
        PieceCachePool* pool_;
        uint32_t index_ = 0;
        PieceCache* cache_ = nullptr;
    };

    PieceCachePool() = default;
    PieceCachePool(const PieceCachePool&) = delete;
    PieceCachePool& operator=(const PieceCachePool&) = delete;

private:
    struct Slot {
        std::atomic<bool> leased{false};
        std::unique_ptr<PieceCache> cache;  // created by its first lease
    };
    Slot slots_[kPoolSize];
};

}  // namespace fennimar
