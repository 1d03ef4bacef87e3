// The piece encoders.
//
// Design note
// ===========
// A piece is encoded without replaying merges. The result of byte-pair
// encoding is characterised locally: a sequence of tokens t1 .. tk that spells
// the piece is the encoding exactly when every adjacent pair (ti, ti+1) is a
// "valid pair", that is, no token ranked below the merges that built ti and
// ti+1 straddles their boundary (such a token would have been merged first).
// MergeTables::is_valid_pair decides that by undoing the two split chains
// (split_table) and looking each meeting pair up in pair_table.
//
// The encoder looks for such a spelling trying, at every position, the
// longest token first; the first spelling found whose pairs are all valid is
// the encoding. Hence two phases:
//   1. Greedy phase: take the longest token at each position (PackedTrie
//      lookup) and test each new pair. Most pieces pass and cost one lookup
//      and one memo probe per token, with no allocation.
//   2. Backtracking phase, when a pair fails: a depth-first search over token
//      boundaries, longest candidate first, shorter ones through prefix_rank.
//      A bit per position says whether the rest of the piece from there can
//      still be spelled; a position found to be a dead end is cleared and
//      never explored again, so the search is linear in the piece length
//      times the number of shorter candidates per position. It resumes
//      from the state where the greedy walk failed (the walk is the
//      search's first path), so a failure near the end of a long piece
//      does not cost a second pass over it.
//
// Invariants the code relies on:
//   - split_table[r] = (l, r2) has l < r, r2 < r and bytes(l) + bytes(r2) =
//     bytes(r); (r, r) marks a token no merge builds. pair_table is its exact
//     inverse. So the pair test walks strictly decreasing ranks and ends.
//   - prefix_rank[r] is strictly shorter than r, so the candidate loop ends.
//   - The memo never changes a result: its tag plus bucket identify the pair
//     exactly, and it is filled only after the tables are complete.
//   - A token that no merge of buildable tokens builds (piece_only) is
//     emitted only when it is the whole piece: every pair with it is
//     invalid, and the search does not start a longer piece with it. The
//     merge loop behaves the same way, since it never forms such a token.
//   - kNoRank is never used as an index. It appears when a byte value has no
//     one-byte token; the greedy phase then hands over to the backtracking
//     phase, which treats that position as a dead end. A piece that no
//     spelling covers is an error (throw_unspellable_piece), never a shorter
//     result: the encoder drops no input. Tokenizers refuse such
//     vocabularies when they load, so only direct callers can meet it.
//   - The lengths of a piece's tokens add up to exactly its length, whatever
//     the lookups answer: a token reaching past the piece is never kept.
//     Offsets, chunks and truncation walk the text by these lengths.
//   - The workspaces are thread-local (one per encoder, destroyed at thread
//     exit); the only shared memory written is the memo, one word per bucket
//     with relaxed atomics, so any number of threads may encode at once.

#include "bpe/piece_encoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace fennimar {

namespace {

// Per-thread scratch of the backtracking phase; keeps its capacity between
// pieces. (The search's stack is the output vector itself.)
struct PieceWorkspace {
    std::vector<uint64_t> live;  // bit i: position i may still start a valid spelling
};

// Lookups through longest_prefix (encode_piece) or longest_prefix_utf8
// (encode_piece_utf8); one byte left always uses the one-byte form.
struct PlainLookup {
    static uint32_t at(const PackedTrie& t, const uint8_t* p, uint32_t m) {
        return m == 1 ? t.single_byte_rank(p[0]) : t.longest_prefix(p, m);
    }
    static PieceWorkspace& workspace() {
        thread_local PieceWorkspace ws;  // created on first backtracking, destroyed at thread exit
        return ws;
    }
};

struct Utf8Lookup {
    static uint32_t at(const PackedTrie& t, const uint8_t* p, uint32_t m) {
        return m == 1 ? t.single_byte_rank(p[0]) : t.longest_prefix_utf8(p, m);
    }
    static PieceWorkspace& workspace() {
        thread_local PieceWorkspace ws;  // separate from encode_piece's
        return ws;
    }
};

// The depth-first search over token boundaries. The stack is the tail of
// `out` from `start`: out[start..] holds the tokens chosen so far, f is the
// position after them and b the candidate token at f. A search that starts
// from an empty stack passes f = 0 and b = first.
template <class Lookup>
void backtrack(const Vocabulary& v, const uint8_t* p, uint32_t n, size_t start, uint32_t f, uint32_t b,
               std::vector<uint32_t>& out) {
    // The stack never holds more than n tokens (each spells a byte or more
    // of the piece), so it gets its room once and is used through a pointer:
    // no capacity check per token.
    size_t top = out.size() - start;
    out.resize(start + n);
    uint32_t* const stack = out.data() + start;
    PieceWorkspace& ws = Lookup::workspace();
    std::vector<uint64_t>& live = ws.live;
    // Room for every position a token can end at, n + 255 at most: a lookup
    // answers a token no longer than the bytes it was given, but the tables
    // of a crafted compiled file that passed every check at load could still
    // answer a longer one. Positions past n start dead, so such a token is
    // never taken and the tokens found always spell exactly n bytes, which
    // every consumer of token lengths (offsets, chunks) relies on.
    live.assign((n + 255) / 64 + 1, 0);
    std::fill(live.begin(), live.begin() + (n >> 6), ~uint64_t{0});
    live[n >> 6] = ~uint64_t{0} >> (63 - (n & 63));  // positions up to n itself

    const uint8_t* lengths = v.token_lengths.data();
    const uint32_t* prefix_rank = v.merges.prefix_rank.data();
    const uint8_t* piece_only = v.merges.piece_only.data();
    auto is_live = [&](uint32_t i) { return (live[i >> 6] >> (i & 63)) & 1; };

    for (;;) {
        if (b != kNoRank) {  // kNoRank: no token starts at f
            const uint32_t h = f + lengths[b];
            // With an empty stack there is no pair to test, but a piece_only
            // token may start the piece only if it is the whole piece.
            const bool fits = top == 0 ? (h == n || !piece_only[b]) : v.merges.is_valid_pair(stack[top - 1], b);
            if (is_live(h) && fits) {
                stack[top++] = b;
                if (h == n) break;
                f = h;
                b = Lookup::at(v.trie, p + h, n - h);
                continue;
            }
            // Try shorter tokens at f whose end is not known to be a dead end.
            do {
                b = prefix_rank[b];
            } while (b != kNoRank && !is_live(f + lengths[b]));
            if (b != kNoRank) continue;
        }
        // Nothing fits at f: mark it dead and revise the token before it.
        live[f >> 6] &= ~(uint64_t{1} << (f & 63));
        if (top == 0) {
            out.resize(start);
            throw_unspellable_piece(p, n);
        }
        b = stack[--top];
        f -= lengths[b];
    }
    out.resize(start + top);
}

template <class Lookup>
void encode(const Vocabulary& v, const uint8_t* p, uint32_t n, uint32_t first, std::vector<uint32_t>& out) {
    if (n == 0) return;
    const size_t start = out.size();
    if (first == kNoRank) throw_unspellable_piece(p, n);
    const uint8_t* lengths = v.token_lengths.data();
    uint32_t c = first;
    uint32_t pos = 0;
    uint32_t d;
    for (;;) {
        out.push_back(c);
        pos += lengths[c];
        if (pos >= n) {
            if (pos == n) return;
            // The last token reaches past the piece: only the tables of a
            // crafted compiled file answer so. The search, which never takes
            // such a token, starts afresh.
            out.resize(start);
            backtrack<Lookup>(v, p, n, start, 0, first, out);
            return;
        }
        d = Lookup::at(v.trie, p + pos, n - pos);
        if (d == kNoRank || !v.merges.is_valid_pair(c, d)) break;
        c = d;
    }
    // The greedy walk is the search's own first path: the search, too, takes
    // the longest token everywhere while the pairs pass and no position is
    // known dead. So the search resumes right where the walk failed, with
    // the walk's tokens as its stack, instead of redoing the whole piece.
    // The one step the walk skips is the search's check on the first token
    // (a piece_only token may not start a longer piece); a walk that got
    // past its first pair has passed that check, since every pair with a
    // piece_only token fails. Otherwise the search starts afresh.
    if (out.size() - start >= 2) {
        backtrack<Lookup>(v, p, n, start, pos, d, out);
    } else {
        out.resize(start);
        backtrack<Lookup>(v, p, n, start, 0, first, out);
    }
}

}  // namespace

void throw_unspellable_piece(const uint8_t* p, uint32_t n) {
    const char* digits = "0123456789abcdef";
    std::string shown;
    for (uint32_t i = 0; i < n && i < 16; ++i) shown += {' ', digits[p[i] >> 4], digits[p[i] & 15]};
    throw std::runtime_error("fennimar: no tokens spell the piece of bytes" + shown + (n > 16 ? " ..." : "") +
                             " (the vocabulary lacks a one-byte token for one of them)");
}

void encode_piece(const Vocabulary& vocab, const uint8_t* p, uint32_t n, uint32_t first,
                  std::vector<uint32_t>& out) {
    encode<PlainLookup>(vocab, p, n, first, out);
}

void encode_piece_utf8(const Vocabulary& vocab, const uint8_t* p, uint32_t n, std::vector<uint32_t>& out) {
    if (n == 0) return;
    const uint32_t first = Utf8Lookup::at(vocab.trie, p, n);
    encode<Utf8Lookup>(vocab, p, n, first, out);
}

}  // namespace fennimar
