// load_vocabulary: reads a vocabulary file, fills the token storage and builds
// the piece index and the merge tables. Every check runs before anything
// depends on it; the only failure after the file is closed is a trie too
// large for 20-bit node numbers.

#include "vocab/vocabulary.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/little_endian_reader.h"

namespace fennimar {

namespace {

// The little-endian reader with the vocabulary's messages; fail() closes the
// file before it throws.
class VocabFileReader : public LittleEndianReader {
public:
    explicit VocabFileReader(const char* path) : LittleEndianReader(path), path_(path) {
        if (!open()) throw std::runtime_error(std::string("fennimar: cannot open vocab file: ") + path);
    }
    [[noreturn]] void fail(const char* reason) {
        close();
        throw std::runtime_error(std::string("fennimar: bad vocab file (") + reason + "): " + path_);
    }

private:
    const char* path_;
};

}  // namespace

uint32_t Vocabulary::rank_of(const uint8_t* p, size_t n) const {
    if (n == 0 || n > 255) return kNoRank;
    const uint32_t kept = trie.longest_prefix(p, static_cast<uint32_t>(n));
    if (kept == kNoRank || length_of(kept) != n) return kNoRank;
    if (lowest_twin.empty()) return kept;
    const RankPair* it = std::lower_bound(lowest_twin.begin(), lowest_twin.end(), kept,
                                          [](const RankPair& e, uint32_t r) { return e.left < r; });
    return it != lowest_twin.end() && it->left == kept ? it->right : kept;
}

Vocabulary load_vocabulary(const char* path) {
    Vocabulary v;
    uint32_t count = 0;
    // The records in file order, and where each rank's bytes sit among them
    // (the per-rank strings of the format, without one allocation each).
    std::vector<uint8_t> file_bytes;
    std::vector<uint32_t> start_of_rank;
    std::vector<uint8_t> length_of_rank;
    {
        auto reader = std::make_unique<VocabFileReader>(path);
        if (!reader->read_u32(count)) reader->fail("truncated header");
        if (count - 1u > kMaxBaseCount - 1u) reader->fail("token count out of range (max 262144 ids)");
        start_of_rank.assign(count, 0);
        length_of_rank.assign(count, 0);  // 0 = rank not seen yet (lengths are 1..255)
        uint8_t scratch[255];
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t len;
            if (!reader->read_u16(len)) reader->fail("truncated record");
            if (static_cast<uint16_t>(len - 1u) > 254u) reader->fail("token length out of range");
            if (reader->read(scratch, len) != len) reader->fail("truncated token bytes");
            uint32_t rank;
            if (!reader->read_u32(rank)) reader->fail("truncated rank");
            if (rank >= count) reader->fail("rank out of range");
            if (length_of_rank[rank] != 0) reader->fail("duplicate rank");
            length_of_rank[rank] = static_cast<uint8_t>(len);
            start_of_rank[rank] = static_cast<uint32_t>(file_bytes.size());
            file_bytes.insert(file_bytes.end(), scratch, scratch + len);
        }
        if (!reader->at_end()) reader->fail("trailing bytes");
        reader->close();
    }

    // Token storage in rank order.
    v.base_count = count;
    v.token_bytes.reserve(file_bytes.size());
    v.token_offsets.reserve(size_t{count} + 1);
    v.token_offsets.push_back(0);
    for (uint32_t r = 0; r < count; ++r) {
        const uint8_t* src = file_bytes.data() + start_of_rank[r];
        v.token_bytes.insert(v.token_bytes.end(), src, src + length_of_rank[r]);
        v.token_offsets.push_back(static_cast<uint32_t>(v.token_bytes.size()));
    }
    v.token_lengths = std::move(length_of_rank);
    std::vector<uint8_t>().swap(file_bytes);
    std::vector<uint32_t>().swap(start_of_rank);

    // Exact lookup; a repeated byte string keeps its lowest rank.
    v.rank_of_bytes.reserve(count);
    for (uint32_t r = 0; r < count; ++r) {
        v.rank_of_bytes.try_emplace(std::string(reinterpret_cast<const char*>(v.bytes_of(r)), v.length_of(r)), r);
    }

    // Piece index and merge tables. `node_path` lists, per token byte, the trie
    // node reached after it; the later steps read it instead of walking.
    std::vector<uint32_t> node_path;
    if (!v.trie.build_byte_trie(v.token_bytes.data(), v.token_offsets.data(), count, node_path)) {
        throw std::runtime_error(std::string("fennimar: trie too large for packed e2 (max 2^20 nodes): ") + path);
    }
    v.trie.build_units(v.token_bytes.data(), v.token_offsets.data(), count, node_path);
    v.merges.build(v.trie, v.token_bytes.data(), v.token_offsets.data(), v.token_lengths.data(), count,
                   v.rank_of_bytes, node_path);
    v.trie.finish();
    if (v.rank_of_bytes.size() != count) {
        for (uint32_t r = 0; r < count; ++r) {
            const uint32_t lowest =
                v.rank_of_bytes.at(std::string(reinterpret_cast<const char*>(v.bytes_of(r)), v.length_of(r)));
            if (lowest != r) v.lowest_twin.push_back(RankPair{r, lowest});
        }
    }
    const std::vector<uint32_t> misled = tokens_the_pair_test_gets_wrong(v);
    if (!misled.empty()) {
        v.merge_loop_guard.build(v, misled);
        v.merge_loop_pairs.build(v);
    }
    return v;
}

int first_byte_without_token(const Vocabulary& v) {
    for (int b = 0; b < 256; ++b)
        if (v.single_byte_rank(static_cast<uint8_t>(b)) == kNoRank) return b;
    return -1;
}

}  // namespace fennimar
