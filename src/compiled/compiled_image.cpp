// The table sections of compiled images: what each holds, how the tables
// are written into them, and how each is checked when read. The reader
// trusts nothing: every section entry, size and stored index is checked
// before a table is handed to the encoder, so a damaged or crafted file is
// refused with a reason instead of leading a later encode out of bounds.
// The container around them (header, checksum, source records) is
// image_container.cpp.

#include "compiled/compiled_image.h"

#include <algorithm>
#include <cstring>

#include "compiled/compiled_format.h"
#include "compiled/image_container.h"

namespace fennimar {

using namespace compiled;

namespace {

// Zero needs its own test: 0 & (0 - 1) is 0, so an empty table would otherwise count as a power of
// two.
bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// An open-addressing table must have an empty slot, or a probe for an
// absent key would never end.
void check_hash_table(Span<uint64_t> t, uint64_t mask, const char* what) {
    // Masking a hash gives a slot inside the table only if the mask is exactly size - 1: 1024
    // slots need mask 1023. Here as in the other checks, the code that follows relies on refuse()
    // not returning.
    if (!is_power_of_two(t.size) || mask != t.size - 1) refuse(std::string(what) + ": bad size");
    for (size_t i = 0; i < t.size; ++i)
        if (t[i] == 0) return;
    refuse(std::string(what) + ": no empty slot");
}

// Lets the marker kNoRank through beside real ranks, so whoever reads such a table must test for
// it before using the value as an index, as the prefix check in read_vocabulary does.
bool rank_or_none(uint32_t r, uint32_t count) { return r < count || r == kNoRank; }

// Whether `bad` holds for some element. The loop has no early exit so that
// it vectorizes: a valid file, the usual case, is read to the end anyway.
template <class T, class Bad>
bool any(Span<T> s, Bad bad) {
    // An empty span has no bad element and gives false, so a table that must not be empty needs a
    // size check besides this one.
    uint32_t found = 0;
    for (size_t i = 0; i < s.size; ++i) found |= bad(s.data[i]) ? 1u : 0u;
    return found != 0;
}

}  // namespace

// Friend of the tables with private members.
struct CompiledSections {
    // read_guard takes back the same four sections with the same element types; change the two
    // together.
    static void write_guard(ImageWriter& w, const MergeLoopGuard& g) {
        w.add(kGuardFirstTwo, g.first_two_);
        w.add(kGuardGroupStart, g.group_start_);
        w.add(kGuardGrouped, g.tokens_by_first_two_);
        w.add(kGuardTokens, g.tokens_);
    }
    static void read_guard(const ImageReader& r, const Vocabulary& v, MergeLoopGuard& g);
};

// Must run after base_count and token_lengths have been set and checked, because the guard's
// tokens are tested against both. Without tokens the other three arrays are asked for with size 0;
// otherwise there are 65536 bits, 65537 group starts and one grouped entry for each token.
void CompiledSections::read_guard(const ImageReader& r, const Vocabulary& v, MergeLoopGuard& g) {
    const auto tokens = r.array<uint32_t>(kGuardTokens);
    const auto first_two = r.array<uint64_t>(kGuardFirstTwo, tokens.size ? 65536 / 64 : 0);
    const auto start = r.array<uint32_t>(kGuardGroupStart, tokens.size ? 65537 : 0);
    const auto grouped = r.array<uint32_t>(kGuardGrouped, tokens.size);
    // The order of the tests matters: token_lengths is indexed by grouped[i] only once that is
    // known to be below base_count. Grouped tokens need two bytes or more, while those in tokens
    // may have one.
    for (size_t i = 0; i < tokens.size; ++i)
        if (tokens[i] >= v.base_count || grouped[i] >= v.base_count || v.token_lengths[grouped[i]] < 2)
            refuse("merge-loop guard: bad token");
    if (tokens.size) {
        // Starts that run from 0 to grouped.size without ever descending keep each range start[k]
        // to start[k + 1] inside grouped. Two equal neighbours are allowed and mean an empty
        // group.
        if (start[0] != 0 || start[65536] != grouped.size) refuse("merge-loop guard: bad groups");
        for (size_t k = 0; k < 65536; ++k)
            if (start[k] > start[k + 1]) refuse("merge-loop guard: bad groups");
    }
    g.first_two_.view(first_two.data, first_two.size);
    g.group_start_.view(start.data, start.size);
    g.tokens_by_first_two_.view(grouped.data, grouped.size);
    g.tokens_.view(tokens.data, tokens.size);
}

// Turns a tokenizer into the sections that read_compiled_image() takes back. Each section must be
// written with the element type and count the reader asks for, so a change on one side needs the
// same change on the other, and a new kFormatVersion.
CompiledImage write_compiled_image(const Tokenizer& t, const std::vector<SourceRecord>& sources) {
    ImageWriter w;
    const Vocabulary& v = t.vocab;
    const PackedTrie& trie = v.trie;
    const MergeTables& m = v.merges;

    std::vector<uint8_t> name(t.name.begin(), t.name.end());
    w.add_record(kName, std::move(name));

    w.add_record(kSources, source_records(sources));

    std::vector<uint8_t> scalars;
    // Filled by Scalar index, so the order of the assignments is free. The initializer gives 0 to
    // a scalar that nobody sets.
    uint32_t values[kScalarCount] = {};
    values[kBaseCount] = v.base_count;
    values[kIdOffset] = t.id_offset;
    values[kScanner] = static_cast<uint32_t>(t.scanner_kind());
    values[kNormalizeNfc] = t.normalize_nfc ? 1 : 0;
    values[kUnitEdgeMask] = trie.unit_edge_mask;
    values[kUnitEdgeShift] = trie.unit_edge_shift;
    values[kOddTailMask] = trie.odd_tail_mask;
    values[kTopRankInUnits] = trie.top_rank_in_units ? 1 : 0;
    values[kTopRankChild] = trie.top_rank_child;
    values[kTopRankParent] = trie.top_rank_parent;
    values[kTopRankByte] = trie.top_rank_byte;
    values[kPairTableMask] = m.pair_table_mask;
    values[kWideRanks] = m.wide_ranks ? 1 : 0;
    values[kPairFilterShift] = m.pair_filter_shift;
    values[kLoopPairsMask] = static_cast<uint32_t>(v.merge_loop_pairs.mask);
    for (uint32_t x : values) put_u32(scalars, x);
    w.add_record(kScalars, std::move(scalars));

    std::vector<uint8_t> specials;
    // The reader accepts at most 4096 special tokens, each with 1 to 64 bytes of text. Nothing
    // here tests that, so the tokenizer must already keep to these limits for its image to load.
    put_u32(specials, static_cast<uint32_t>(t.specials.size()));
    for (const SpecialToken& s : t.specials) {
        put_u32(specials, s.id);
        put_u32(specials, static_cast<uint32_t>(s.text.size()));
        put_bytes(specials, s.text.data(), s.text.size());
    }
    w.add_record(kSpecials, std::move(specials));

    w.add(kTokenBytes, v.token_bytes);
    w.add(kTokenOffsets, v.token_offsets);
    w.add(kTokenLengths, v.token_lengths);
    w.add(kNodeRank, trie.node_rank);
    w.add(kRootChild, trie.root_child.data(), trie.root_child.size());
    w.add(kTwoByteNode, trie.two_byte_node);
    w.add(kTwoByteRank, trie.two_byte_rank);
    w.add(kUnitEdges, trie.unit_edges);
    w.add(kOddTail, trie.odd_tail);
    w.add(kThreeByteGoesOn, trie.three_byte_goes_on);
    w.add(kThreeByteRank, trie.three_byte_rank);
    // Each pair goes out as two 32-bit integers, hence the doubled count, which the reader halves
    // again. This needs RankPair to be two uint32_t without padding; the split table below is
    // written the same way.
    w.add(kLowestTwin, reinterpret_cast<const uint32_t*>(v.lowest_twin.data()), v.lowest_twin.size() * 2);
    w.add(kPrefixRank, m.prefix_rank);
    w.add(kSplitTable, reinterpret_cast<const uint32_t*>(m.split_table.data()), m.split_table.size() * 2);
    w.add(kPairTable, m.pair_table);
    w.add(kPieceOnly, m.piece_only);
    w.add(kPairFilter, m.pair_filter);
    // The memo's words are atomics, as read_memo() shows, and are stored as bare 16-bit values,
    // which relies on an atomic having the same layout as its value.
    w.add(kPairMemo, reinterpret_cast<const uint16_t*>(m.pair_memo.data()), m.pair_memo.size());
    CompiledSections::write_guard(w, v.merge_loop_guard);
    w.add(kLoopPairs, v.merge_loop_pairs.slots);
    static_assert(sizeof(PieceCache::Entry) % 8 == 0, "seed entries are whole 64-bit words");
    // The count is in words, not entries: a 32-byte entry makes four. An empty seed writes no
    // words, which the reader accepts as having no seed.
    w.add(kPieceCacheSeed, reinterpret_cast<const uint64_t*>(v.piece_cache_seed.data()),
          v.piece_cache_seed.size() * sizeof(PieceCache::Entry) / 8);

    // Character classes: the bitmap and the ranges of each class, as
    // [count, firsts..., lasts...] per class.
    std::vector<uint32_t> ranges;
    // Only one count is stored, so first and last must be equally long. The ranges 0x41-0x5A and
    // 0x61-0x7A become 2, 0x41, 0x61, 0x5A, 0x7A.
    auto add_ranges = [&](const std::vector<uint32_t>& first, const std::vector<uint32_t>& last) {
        ranges.push_back(static_cast<uint32_t>(first.size()));
        ranges.insert(ranges.end(), first.begin(), first.end());
        ranges.insert(ranges.end(), last.begin(), last.end());
    };
    // The scanner kind alone decides which classes are written. Nothing in the section names them,
    // so read_unicode() must make the same choice from the stored kind and read the classes in the
    // same order.
    if (uses_five_class_table(t.scanner_kind())) {
        w.add(kClassBitmap, t.uniclass_o200k.bmp);
        for (int k = 0; k < 5; ++k) add_ranges(t.uniclass_o200k.range_first[k], t.uniclass_o200k.range_last[k]);
    } else {
        w.add(kClassBitmap, t.uniclass.bmp);
        add_ranges(t.uniclass.letter_first, t.uniclass.letter_last);
        add_ranges(t.uniclass.number_first, t.uniclass.number_last);
        add_ranges(t.uniclass.space_first, t.uniclass.space_last);
    }
    std::vector<uint8_t> range_bytes(ranges.size() * 4);
    if (!ranges.empty()) std::memcpy(range_bytes.data(), ranges.data(), range_bytes.size());
    w.add_record(kClassRanges, std::move(range_bytes));

    // These tables are written whether or not normalize_nfc is set; read_unicode() leaves them
    // unread when the flag is off.
    const NfcTable& n = t.nfc_table;
    w.add(kNfcQcBitmap, n.qc_bitmap);
    w.add(kNfcQcHighFirst, n.qc_high_first);
    w.add(kNfcQcHighLast, n.qc_high_last);
    w.add(kNfcCccKeys, n.ccc_keys);
    w.add(kNfcCccValues, n.ccc_values);
    w.add(kNfcDecompKeys, n.decomp_keys);
    w.add(kNfcDecompOffsets, n.decomp_offsets);
    w.add(kNfcDecompValues, n.decomp_values);
    w.add(kNfcCompKeys, n.comp_keys);
    w.add(kNfcCompValues, n.comp_values);
    return w.finish();
}

namespace {

// Makes an owned copy, for tables kept in vectors instead of viewed in place.
template <class T>
std::vector<T> copy_of(Span<T> s) {
    return std::vector<T>(s.data, s.data + s.size);
}

// Ranges of one class: sorted, disjoint, within Unicode (the binary search
// relies on the order, the bitmap covers U+0000..U+FFFF).
void read_ranges(RecordReader& in, std::vector<uint32_t>& first, std::vector<uint32_t>& last) {
    // The count is bounded before it sizes anything: at the limit of 2^20 each vector takes 4 MiB,
    // whatever number a damaged file holds.
    const uint32_t count = in.u32();
    if (count > (1u << 20)) refuse("class ranges: bad count");
    first.resize(count);
    last.resize(count);
    for (auto& x : first) x = in.u32();
    for (auto& x : last) x = in.u32();
    // Ranges may touch but not overlap: after 0x30-0x39 a range may start at 0x3A, not at 0x39. As
    // first never exceeds last, testing last against 0x10FFFF bounds both. The i > 0 test keeps
    // last[i - 1] from reading before the array.
    for (uint32_t i = 0; i < count; ++i)
        if (first[i] > last[i] || last[i] > 0x10FFFF || (i > 0 && first[i] <= last[i - 1])) refuse("class ranges: bad range");
}

// The memo: this process's own writable words, from a copy-on-write mapping
// of the file where possible (pages shared until written), else a copy.
template <class T>
void read_memo(const ImageReader& r, const MappedFile* file, PairMemo<T>& memo) {
    const auto words = r.array<T>(kPairMemo, MergeTables::kMemoSlots);
    // This offset in the image is used as an offset in the file, so the image must begin at the
    // file's first byte. A mapping has to start on a page boundary, which is what the memo
    // section's own 64 KiB alignment provides.
    const size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(words.data) - r.base());
    if (file) {
        // A mapping that cannot be made is no error: control falls through to the copy below.
        if (auto mapping = file->map_private(offset, words.size * sizeof(T))) {
            // Fetched before the call because the order in which arguments are evaluated is not
            // fixed: a get() beside the move could find the mapping already given away.
            auto* words_here = static_cast<std::atomic<T>*>(mapping.get());
            memo.adopt(words_here, words.size, std::move(mapping));
            memo.set_pristine(words.data);
            return;
        }
    }
    // The copy fills atomics with a plain memcpy, so it must be finished before another thread can
    // see the memo. As in the mapped case, set_pristine() then gets the image's words, not the
    // writable ones, so the image must stay in memory.
    memo = PairMemo<T>(words.size);
    std::memcpy(static_cast<void*>(memo.data()), words.data, words.size * sizeof(T));
    memo.set_pristine(words.data);
}

// Checks and installs the vocabulary's tables in order of dependence: token storage comes first,
// because the checks of the piece index, merge tables, guard and cache seed look up lengths that
// must already be proven. s holds the kScalarCount scalars, and a null file makes the memo a copy.
// The tables are views into the image, not copies.
void read_vocabulary(const ImageReader& r, Vocabulary& v, const uint32_t* s, const MappedFile* file) {
    const uint32_t count = s[kBaseCount];
    // Settled first, since count sizes many arrays below and bounds the ranks stored in them.
    if (count == 0 || count > kMaxBaseCount) refuse("bad token count");
    v.base_count = count;

    // Token storage: every offset in order, every length matching.
    const auto bytes = r.array<uint8_t>(kTokenBytes);
    const auto offsets = r.array<uint32_t>(kTokenOffsets, size_t{count} + 1);
    const auto lengths = r.array<uint8_t>(kTokenLengths, count);
    if (offsets[0] != 0 || offsets[count] != bytes.size) refuse("token storage: bad offsets");
    uint32_t bad_offsets = 0;
    // The XOR is 0 only if the distance between two offsets equals the stored length: offsets 0,
    // 3, 5 fit lengths 3, 2. A descending pair such as 5, 3 wraps to 0xFFFFFFFE, which no 8-bit
    // length equals, so this also proves the order. With both ends checked above, each token lies
    // inside bytes.
    for (uint32_t i = 0; i < count; ++i) bad_offsets |= (offsets[i + 1] - offsets[i]) ^ lengths[i];
    // A token of length 0 would fit two equal offsets, so it has to be refused separately. Later
    // checks build on lengths being at least 1.
    if (bad_offsets != 0 || any(lengths, [](uint8_t n) { return n == 0; })) refuse("token storage: bad offsets");
    v.token_bytes.view(bytes.data, bytes.size);
    v.token_offsets.view(offsets.data, offsets.size);
    v.token_lengths.view(lengths.data, lengths.size);

    // Piece index: node numbers below the node count, ranks below count.
    PackedTrie& t = v.trie;
    const auto node_rank = r.array<uint32_t>(kNodeRank);
    const size_t nodes = node_rank.size;
    if (nodes == 0 || nodes > PackedTrie::kMaxNodes) refuse("piece index: bad node count");
    if (any(node_rank, [count](uint32_t r) { return !rank_or_none(r, count); })) refuse("piece index: bad rank");
    // Node 0 is where a walk stands before it has read a byte, and no token is empty.
    if (node_rank[0] != kNoRank) refuse("piece index: the root has a rank");
    const auto root_child = r.array<uint32_t>(kRootChild, 256);
    for (size_t b = 0; b < 256; ++b) {
        if (root_child[b] >= nodes) refuse("piece index: bad node");
        t.root_child[b] = root_child[b];
        // Every byte has a token of its own, as the loader demands.
        const uint32_t r = node_rank[root_child[b]];
        // Each test makes the next index valid: r below count allows lengths[r] and offsets[r],
        // and length 1 leaves a single byte to compare. The node for byte 0x41 must carry the
        // token that is just 0x41.
        if (r >= count || lengths[r] != 1 || bytes[offsets[r]] != b) refuse("piece index: a byte without a token");
    }
    auto direct_ranks = [&](uint32_t rank_id, Table<uint32_t>& rank_table) {
        const auto rank = r.array<uint32_t>(rank_id, 65536);
        if (any(rank, [count](uint32_t r) { return !rank_or_none(r, count); })) refuse("piece index: bad direct table");
        rank_table.view(rank.data, rank.size);
    };
    const auto two_byte_node = r.array<uint32_t>(kTwoByteNode, 65536);
    // There is no marker for an absent node here: each of the 65536 entries must be a real node
    // number, even for byte pairs that start no token.
    if (any(two_byte_node, [nodes](uint32_t x) { return x >= nodes; })) refuse("piece index: bad direct table");
    t.two_byte_node.view(two_byte_node.data, two_byte_node.size);
    direct_ranks(kTwoByteRank, t.two_byte_rank);
    direct_ranks(kThreeByteRank, t.three_byte_rank);
    // Any bit pattern is safe: a set bit walks on from a checked two-byte node.
    const auto goes_on = r.array<uint64_t>(kThreeByteGoesOn, PackedTrie::kThreeByteGoesOnWords);
    t.three_byte_goes_on.view(goes_on.data, goes_on.size);

    const auto units = r.array<uint64_t>(kUnitEdges);
    check_hash_table(units, s[kUnitEdgeMask], "piece index units");
    // A 36-bit hash shifted right must land inside the table.
    const uint32_t shift = s[kUnitEdgeShift];
    // The first test keeps the shift itself defined. With 65536 slots (mask 65535) a shift of 20
    // leaves at most 65535 and passes; 19 could leave 131071 and is refused.
    if (shift > 36 || ((uint64_t{1} << 36) - 1) >> shift > s[kUnitEdgeMask]) refuse("piece index units: bad shift");
    const bool top_rank = s[kTopRankInUnits] != 0;
    if (s[kTopRankInUnits] > 1 || (top_rank && count != kMaxBaseCount)) refuse("piece index: bad top rank");
    // A word holds the rank in its low 18 bits and the child node in the next 20: rank 5 with
    // child 7 gives 0x1C0005 there. An empty slot needs no exception, because rank 0 and node 0
    // always exist at this point.
    if (any(units, [count, nodes](uint64_t w) {
            const uint32_t rank = static_cast<uint32_t>(w & 0x3FFFF);
            const uint32_t child = static_cast<uint32_t>(w >> 18) & 0xFFFFF;
            return (rank >= count && rank != PackedTrie::kUnitNoRank) | (child >= nodes);
        }))
        refuse("piece index units: bad word");
    const auto odd = r.array<uint64_t>(kOddTail);
    check_hash_table(odd, s[kOddTailMask], "piece index tails");
    if (any(odd, [count](uint64_t w) { return (w != 0) & ((w & 0x3FFFF) >= count); }))
        refuse("piece index tails: bad rank");
    // Tested before the cast to uint8_t below, which would silently turn 256 into 0.
    if (s[kTopRankByte] > 255) refuse("piece index: bad top rank");
    t.node_rank.view(node_rank.data, node_rank.size);
    t.unit_edges.view(units.data, units.size);
    t.unit_edge_mask = s[kUnitEdgeMask];
    t.unit_edge_shift = shift;
    t.odd_tail.view(odd.data, odd.size);
    t.odd_tail_mask = s[kOddTailMask];
    t.top_rank_in_units = top_rank;
    t.top_rank_child = s[kTopRankChild];
    t.top_rank_parent = s[kTopRankParent];
    t.top_rank_byte = static_cast<uint8_t>(s[kTopRankByte]);

    const auto twins = r.array<uint32_t>(kLowestTwin);
    if (twins.size % 2) refuse("twins: bad size");
    // Entries are pairs, so the step is 2 and twins[i - 2] is the previous key. Keys must strictly
    // ascend, which also rules out duplicates: 4, 1, 9, 2 passes, while 9, 2, 4, 1 does not.
    for (size_t i = 0; i < twins.size; i += 2)
        if (twins[i] >= count || twins[i + 1] >= count || (i > 0 && twins[i] <= twins[i - 2])) refuse("twins: bad entry");
    v.lowest_twin.view(reinterpret_cast<const RankPair*>(twins.data), twins.size / 2);

    // Merge tables. Walks over prefix_rank and split_table end because
    // each step goes to a strictly shorter token.
    MergeTables& m = v.merges;
    const auto prefix = r.array<uint32_t>(kPrefixRank, count);
    const auto split = r.array<uint32_t>(kSplitTable, size_t{count} * 2);
    if (any(prefix, [count](uint32_t p) { return !rank_or_none(p, count); }) ||
        any(split, [count](uint32_t x) { return x >= count; }))
        refuse("merge tables: bad rank");
    // A token whose split is (i, i) has no split. Otherwise the two lengths must add up to its
    // own, as 2 + 3 do for a token of 5 bytes; as no length is 0, both parts are strictly shorter.
    // A split naming i only once fails for the same reason.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = prefix[i];
        if (p != kNoRank && lengths[p] >= lengths[i]) refuse("merge tables: bad prefix");
        const uint32_t a = split[2 * i], b = split[2 * i + 1];
        if (!(a == i && b == i) && uint32_t{lengths[a]} + lengths[b] != lengths[i]) refuse("merge tables: bad split");
    }
    const auto pairs = r.array<uint64_t>(kPairTable);
    check_hash_table(pairs, s[kPairTableMask], "pair table");
    // The rank takes the low 19 bits here, one more than in the piece index words. A word of 0 is
    // an empty slot.
    if (any(pairs, [count](uint64_t w) { return (w != 0) & ((w & 0x7FFFF) >= count); })) refuse("pair table: bad rank");
    const auto piece_only = r.array<uint8_t>(kPieceOnly, count);
    if (any(piece_only, [](uint8_t x) { return x > 1; })) refuse("merge tables: bad flag");
    const auto filter = r.array<uint64_t>(kPairFilter);
    const uint32_t fshift = s[kPairFilterShift];
    // A 64-bit hash shifted right by fshift is a bit number, and dividing by 64 gives its word. A
    // shift of 44 leaves 20 bits, so the filter needs at least 16384 words. Shifts above 63 are
    // refused before the expression uses them, as they would be undefined.
    if (fshift == 0 || fshift > 63 || filter.size == 0 || (~uint64_t{0} >> fshift) / 64 >= filter.size)
        refuse("pair filter: bad size");
    const bool wide = s[kWideRanks] != 0;
    // The width follows from the token count, so the stored flag is only a cross-check;
    // set_rank_count() below gets the count, not the flag.
    if (s[kWideRanks] > 1 || wide != (count > MergeTables::kNarrowRankLimit)) refuse("merge tables: bad memo width");
    m.prefix_rank.view(prefix.data, prefix.size);
    m.split_table.view(reinterpret_cast<const RankPair*>(split.data), count);
    m.pair_table.view(pairs.data, pairs.size);
    m.pair_table_mask = s[kPairTableMask];
    m.piece_only.view(piece_only.data, piece_only.size);
    // Derived from the flags instead of stored, so it cannot disagree with them.
    m.has_piece_only = any(piece_only, [](uint8_t x) { return x != 0; });
    m.pair_filter.view(filter.data, filter.size);
    m.pair_filter_shift = fshift;
    m.set_rank_count(count);
    read_memo(r, file, m.pair_memo);

    CompiledSections::read_guard(r, v, v.merge_loop_guard);
    const auto loop_pairs = r.array<uint64_t>(kLoopPairs);
    if (!v.merge_loop_guard.empty()) {
        check_hash_table(loop_pairs, s[kLoopPairsMask], "merge-loop pairs");
        // The merge loop replaces two symbols by the merged rank, so that
        // rank must be exactly as long as the pair (the key is stored whole).
        for (size_t i = 0; i < loop_pairs.size; ++i) {
            // The word is (key + 1) << 19 | merged, with key = left << 18 | right. The 1 keeps a
            // used word from being 0 even for the pair (0, 0): left 2, right 3 and merged 7 give
            // key 524291 and the word 524292 << 19 | 7. If the upper bits are 0 in a nonzero word,
            // the subtraction wraps and left becomes far too large, so the word is refused.
            const uint64_t w = loop_pairs[i];
            if (w == 0) continue;
            const uint32_t merged = static_cast<uint32_t>(w & 0x7FFFF);
            const uint64_t key = (w >> 19) - 1;
            const uint64_t left = key >> 18, right = key & 0x3FFFF;
            if (merged >= count || left >= count || right >= count ||
                uint32_t{lengths[merged]} != uint32_t{lengths[left]} + lengths[right])
                refuse("merge-loop pairs: bad rank");
        }
    }
    v.merge_loop_pairs.slots.view(loop_pairs.data, loop_pairs.size);
    v.merge_loop_pairs.mask = s[kLoopPairsMask];

    // The piece caches' seed: a hit emits an entry's ranks as they stand, so
    // each must be in range, a piece always has at least one, and together
    // they spell as many bytes as the piece has.
    const auto seed_words = r.array<uint64_t>(kPieceCacheSeed);
    constexpr size_t kWordsPerEntry = sizeof(PieceCache::Entry) / 8;
    // A seed is either absent or complete: a partly filled one still stores all its slots, the
    // unused ones with length and count 0.
    if (seed_words.size != 0 && seed_words.size != size_t{PieceCache::kSlots} * kWordsPerEntry)
        refuse("piece cache seed: bad size");
    const auto* seed = reinterpret_cast<const PieceCache::Entry*>(seed_words.data);
    const size_t seeded = seed_words.size / kWordsPerEntry;
    uint32_t bad_seed = 0;
    for (size_t i = 0; i < seeded; ++i) {
        const PieceCache::Entry& e = seed[i];
        bad_seed |= (e.length > PieceCache::kMaxPieceBytes) | (e.count > PieceCache::kMaxRanks) |
                    ((e.length == 0) != (e.count == 0));
        uint32_t spelled = 0;
        // The loop runs to kMaxRanks, not to e.count, so a count that is too large reads nothing
        // outside the entry. A rank out of range is flagged and never used to index lengths. An
        // entry of length 5 with two ranks of 3 and 2 bytes spells 5 and passes.
        for (uint32_t k = 0; k < PieceCache::kMaxRanks; ++k) {
            const bool used = k < e.count && e.ranks[k] < count;
            bad_seed |= (k < e.count) & (e.ranks[k] >= count);
            spelled += used ? lengths[e.ranks[k]] : 0;
        }
        bad_seed |= spelled != e.length;
    }
    if (bad_seed) refuse("piece cache seed: bad entry");
    v.piece_cache_seed.view(seed, seeded);
}

// Needs the scanner kind and normalize_nfc already set on t, since they decide which classes are
// expected and whether the normalization tables are read.
void read_unicode(const ImageReader& r, Tokenizer& t) {
    const auto bmp = r.array<uint8_t>(kClassBitmap, 65536);
    RecordReader ranges(r.array<uint8_t>(kClassRanges));
    if (uses_five_class_table(t.scanner_kind())) {
        t.uniclass_o200k.bmp = copy_of(bmp);
        for (int k = 0; k < 5; ++k) read_ranges(ranges, t.uniclass_o200k.range_first[k], t.uniclass_o200k.range_last[k]);
    } else {
        t.uniclass.bmp = copy_of(bmp);
        read_ranges(ranges, t.uniclass.letter_first, t.uniclass.letter_last);
        read_ranges(ranges, t.uniclass.number_first, t.uniclass.number_last);
        read_ranges(ranges, t.uniclass.space_first, t.uniclass.space_last);
    }
    if (!ranges.done()) refuse("class ranges: trailing bytes");

    NfcTable& n = t.nfc_table;
    // Without normalization the table stays as the new Tokenizer made it.
    if (!t.normalize_nfc) return;
    n.qc_bitmap = copy_of(r.array<uint8_t>(kNfcQcBitmap, 8192));
    n.qc_high_first = copy_of(r.array<uint32_t>(kNfcQcHighFirst));
    // Arrays used in parallel are asked for with the size of their partner, so an index valid in
    // one is valid in the other; the ccc and comp values below follow the same rule.
    n.qc_high_last = copy_of(r.array<uint32_t>(kNfcQcHighLast, n.qc_high_first.size()));
    n.ccc_keys = copy_of(r.array<uint32_t>(kNfcCccKeys));
    n.ccc_values = copy_of(r.array<uint8_t>(kNfcCccValues, n.ccc_keys.size()));
    n.decomp_keys = copy_of(r.array<uint32_t>(kNfcDecompKeys));
    // One more offset than keys, so that entry i ends where entry i + 1 starts. Even without keys
    // there is one offset, which makes [0] and back() below valid.
    n.decomp_offsets = copy_of(r.array<uint32_t>(kNfcDecompOffsets, n.decomp_keys.size() + 1));
    n.decomp_values = copy_of(r.array<uint32_t>(kNfcDecompValues));
    n.comp_keys = copy_of(r.array<uint64_t>(kNfcCompKeys));
    n.comp_values = copy_of(r.array<uint32_t>(kNfcCompValues, n.comp_keys.size()));
    if (n.decomp_offsets[0] != 0 || n.decomp_offsets.back() != n.decomp_values.size()) refuse("nfc: bad offsets");
    for (size_t i = 0; i + 1 < n.decomp_offsets.size(); ++i)
        if (n.decomp_offsets[i] > n.decomp_offsets[i + 1]) refuse("nfc: bad offsets");
}

}  // namespace

// Rebuilds a tokenizer whose vocabulary tables point into data, so data must stay in place as long
// as the tokenizer lives; storage is the owner that sees to this. The scalars come first, because
// they select and bound what the other sections must hold. A null file only means that the memo is
// copied instead of mapped.
CompiledContents read_compiled_image(const uint8_t* data, size_t size, std::shared_ptr<const void> storage,
                                     const MappedFile* file) {
    const ImageReader r(data, size);
    auto t = std::make_unique<Tokenizer>();
    const auto name = r.array<uint8_t>(kName);
    t->name.assign(reinterpret_cast<const char*>(name.data), name.size);

    // The size asked for is 15 scalars of 4 bytes, 60 in all, so a Scalar added to the enum
    // changes it.
    RecordReader scalars(r.array<uint8_t>(kScalars, size_t{kScalarCount} * 4));
    uint32_t s[kScalarCount];
    for (uint32_t& x : s) x = scalars.u32();
    // The number is checked before it becomes an enum value. gpt2 is taken as the highest kind, so
    // one added after it must move this bound.
    if (s[kScanner] > static_cast<uint32_t>(ScannerKind::gpt2)) refuse("bad scanner");
    t->set_scanner(static_cast<ScannerKind>(s[kScanner]));
    if (s[kNormalizeNfc] > 1) refuse("bad normalization flag");
    t->normalize_nfc = s[kNormalizeNfc] != 0;
    t->id_offset = s[kIdOffset];
    // The sum is formed in 64 bits, as 32 would wrap. The highest id is offset + count - 1: offset
    // 4294967290 with 6 tokens just fits, with 7 it is refused.
    if (uint64_t{t->id_offset} + s[kBaseCount] > (uint64_t{1} << 32)) refuse("ids beyond 32 bits");
    read_vocabulary(r, t->vocab, s, file);
    read_unicode(r, *t);

    RecordReader specials(r.array<uint8_t>(kSpecials));
    const uint32_t count = specials.u32();
    if (count > 4096) refuse("special tokens: bad count");
    for (uint32_t i = 0; i < count; ++i) {
        SpecialToken tok;
        tok.id = specials.u32();
        const uint32_t len = specials.u32();
        if (len == 0 || len > 64) refuse("special tokens: bad length");
        // assign() copies the text, so special tokens do not depend on the image's memory.
        tok.text.assign(reinterpret_cast<const char*>(specials.take(len)), len);
        t->specials.push_back(std::move(tok));
    }
    if (!specials.done()) refuse("special tokens: trailing bytes");
    // Derived from the complete list, not stored in the file, so it has to come after the loop.
    t->special_index.build(t->specials);

    CompiledContents out;
    out.sources = read_source_records(r);
    // The tokenizer keeps just the names, in record order; the full records go to the caller in
    // out.sources.
    for (const SourceRecord& rec : out.sources) t->source_files.push_back(rec.name);

    t->tables_digest = r.digest();
    // From here the tokenizer shares ownership of the memory its tables point into, so the caller
    // may drop its own reference.
    t->storage = std::move(storage);
    out.tokenizer = std::move(t);
    return out;
}

}  // namespace fennimar
