#pragma once
// Helpers shared by the vocabulary and BPE tests: writing vocabulary files,
// slow obviously-correct twins of the index and the encoder, a small
// deterministic BPE trainer over synthetic text, and access to the real
// vocabularies and the shared corpus when they are present.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shared_data.h"
#include "vocab/vocabulary.h"

namespace vocab_test {

namespace fs = std::filesystem;

// One record of a vocabulary file: the token's bytes and its rank.
struct Record {
    std::string bytes;
    uint32_t rank;
};

inline void put_u16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The file image of `records` in the given order, with the given count.
inline std::string vocab_image(const std::vector<Record>& records, uint32_t count) {
    std::string s;
    put_u32(s, count);
    for (const Record& r : records) {
        put_u16(s, static_cast<uint32_t>(r.bytes.size()));
        s += r.bytes;
        put_u32(s, r.rank);
    }
    return s;
}
inline std::string vocab_image(const std::vector<Record>& records) {
    return vocab_image(records, static_cast<uint32_t>(records.size()));
}
// Records for tokens listed in rank order.
inline std::vector<Record> ranked(const std::vector<std::string>& tokens) {
    std::vector<Record> out;
    for (uint32_t r = 0; r < tokens.size(); ++r) out.push_back({tokens[r], r});
    return out;
}

inline void write_file(const fs::path& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the system temp directory, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("fennimar-vocab-test-" + std::to_string(rd()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes the tokens (in rank order) to a file and loads it.
inline fennimar::Vocabulary load_tokens(const std::vector<std::string>& tokens) {
    TempDir dir;
    const fs::path file = dir.path() / "test.vocab";
    write_file(file, vocab_image(ranked(tokens)));
    return fennimar::load_vocabulary(file.c_str());
}

inline std::vector<std::string> all_single_bytes() {
    std::vector<std::string> t;
    for (int b = 0; b < 256; ++b) t.push_back(std::string(1, static_cast<char>(b)));
    return t;
}

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- slow twins ----

// Exact lookup built by the tests themselves: lowest rank per byte string,
// in a flat open-addressing table of its own (the merge-loop reference makes
// millions of lookups, most of them misses).
struct TokenMap {
    std::vector<std::string> tokens;
    std::vector<uint64_t> slots;  // hash << 32 | rank + 1; 0 = empty
    uint64_t mask = 0;
    uint32_t max_len = 0;
    bool has_duplicates = false;

    static uint64_t hash(std::string_view s) {
        uint64_t h = 0xcbf29ce484222325ull ^ s.size();
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
        return (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
    }

    explicit TokenMap(std::vector<std::string> all) : tokens(std::move(all)) {
        uint64_t size = 1024;
        while (size < 2 * tokens.size()) size *= 2;
        slots.assign(size, 0);
        mask = size - 1;
        for (uint32_t r = 0; r < tokens.size(); ++r) {
            max_len = std::max<uint32_t>(max_len, static_cast<uint32_t>(tokens[r].size()));
            const uint64_t h = hash(tokens[r]);
            uint64_t i = h & mask;
            for (; slots[i] != 0; i = (i + 1) & mask) {
                if ((slots[i] >> 32) == (h >> 32) && tokens[(slots[i] & 0xFFFFFFFF) - 1] == tokens[r]) break;
            }
            if (slots[i] != 0) {
                has_duplicates = true;
            } else {
                slots[i] = (h >> 32) << 32 | (r + 1);
            }
        }
    }
    TokenMap(const TokenMap&) = delete;

    uint32_t find(std::string_view s) const {
        if (s.size() > max_len || s.empty()) return fennimar::kNoRank;
        const uint64_t h = hash(s);
        for (uint64_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
            if ((slots[i] >> 32) == (h >> 32)) {
                const uint32_t r = static_cast<uint32_t>(slots[i] & 0xFFFFFFFF) - 1;
                if (tokens[r] == s) return r;
            }
        }
        return fennimar::kNoRank;
    }
    // Longest token that is a prefix of s, by trying every length.
    uint32_t longest_prefix(std::string_view s) const {
        for (size_t len = std::min<size_t>(s.size(), max_len); len > 0; --len) {
            uint32_t r = find(s.substr(0, len));
            if (r != fennimar::kNoRank) return r;
        }
        return fennimar::kNoRank;
    }
};

// Plain byte-pair encoding: a piece that is a token is that token; otherwise
// start from single bytes and repeatedly merge the adjacent pair whose
// concatenation is the lowest-ranked token (leftmost on a tie). With
// `whole_piece` false the first rule is skipped.
inline std::vector<uint32_t> reference_bpe(const TokenMap& map, std::string_view piece, bool whole_piece = true) {
    std::vector<uint32_t> out;
    if (piece.empty()) return out;
    if (whole_piece) {
        const uint32_t whole = map.find(piece);
        if (whole != fennimar::kNoRank) return {whole};
    }
    // Parts are byte ranges [start[i], start[i + 1]) of the piece.
    std::vector<size_t> start;
    for (size_t i = 0; i <= piece.size(); ++i) start.push_back(i);
    auto part = [&](size_t i) { return piece.substr(start[i], start[i + 1] - start[i]); };
    auto joined = [&](size_t i) { return map.find(piece.substr(start[i], start[i + 2] - start[i])); };
    std::vector<uint32_t> pair_rank;  // rank of part i + part i + 1
    for (size_t i = 0; i + 2 < start.size(); ++i) pair_rank.push_back(joined(i));
    for (;;) {
        size_t best = pair_rank.size();
        for (size_t i = 0; i < pair_rank.size(); ++i) {
            if (pair_rank[i] != fennimar::kNoRank && (best == pair_rank.size() || pair_rank[i] < pair_rank[best])) {
                best = i;
            }
        }
        if (best == pair_rank.size()) break;
        start.erase(start.begin() + static_cast<long>(best) + 1);
        pair_rank.erase(pair_rank.begin() + static_cast<long>(best));
        if (best < pair_rank.size()) pair_rank[best] = joined(best);
        if (best > 0) pair_rank[best - 1] = joined(best - 1);
    }
    for (size_t i = 0; i + 1 < start.size(); ++i) out.push_back(map.find(part(i)));
    return out;
}

// ---- synthetic text and a small BPE trainer ----

// Text-like words: Zipf-distributed pseudo-words of Latin syllables (some
// capitalised, most with a leading space), numbers, punctuation runs,
// Cyrillic (two-byte), CJK (three-byte) and emoji (four-byte) runs.
inline std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

inline std::string synthetic_word(std::mt19937& rng) {
    static const char* const kSyllables[] = {"th", "e", "an", "in", "er", "on", "re", "ti", "at", "en", "nd", "es",
                                             "or", "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng",
                                             "se", "ha", "as", "ou", "io", "le", "ve", "co", "me", "de", "hi", "ri",
                                             "ro", "ic", "ne", "ea", "ra", "ce", "li", "ch", "ll", "be", "ma", "si",
                                             "om", "ur", "ca", "el", "ta", "la", "ns", "di", "fo", "ho", "pe", "ec",
                                             "pr", "no", "ct", "us", "ac", "ot", "il", "tr", "ly", "nc", "et", "ut",
                                             "ss", "so", "rs", "un", "lo", "wa", "ge", "ie", "wh", "ee", "wi", "em",
                                             "ad", "ol", "rt", "po", "we", "na", "ul", "ni", "ts", "mo", "ow", "pa",
                                             "im", "mi", "ai", "sh", "x", "q", "z", "k", "j", "y", "v", "b"};
    std::uniform_int_distribution<int> kind(0, 99);
    const int k = kind(rng);
    std::string w;
    if (k < 70) {  // Latin pseudo-word
        if (kind(rng) < 85) w += ' ';
        const int syllables = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < syllables; ++i) w += kSyllables[rng() % (sizeof kSyllables / sizeof *kSyllables)];
        if (kind(rng) < 12) w[w[0] == ' ' ? 1 : 0] = static_cast<char>(std::toupper(w[w[0] == ' ' ? 1 : 0]));
    } else if (k < 76) {  // number
        if (kind(rng) < 50) w += ' ';
        const int digits = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < digits; ++i) w.push_back(static_cast<char>('0' + rng() % 10));
    } else if (k < 82) {  // punctuation and whitespace
        static const char* const kPunct[] = {".", ",", "\n", "\n\n", " (", ")", ":", ";", "\"", " -", "!", "?",
                                             "  ", "    ", "{", "}", "();", "->", "==", "\t"};
        w += kPunct[rng() % (sizeof kPunct / sizeof *kPunct)];
    } else if (k < 88) {  // Cyrillic word
        w += ' ';
        const int letters = 2 + static_cast<int>(rng() % 7);
        for (int i = 0; i < letters; ++i) w += utf8_of(0x430 + static_cast<uint32_t>(rng() % 32));
    } else if (k < 98) {  // CJK run (a few hundred common ideographs)
        const int chars = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < chars; ++i) w += utf8_of(0x4E00 + static_cast<uint32_t>(rng() % 600));
    } else {  // emoji
        w += utf8_of(0x1F600 + static_cast<uint32_t>(rng() % 64));
    }
    return w;
}

// Distinct words with Zipf-like counts: the i-th word drawn gets count
// about `top / (i + 1)`, at least 1.
inline std::vector<std::pair<std::string, uint64_t>> synthetic_word_counts(uint32_t distinct, uint32_t seed) {
    std::mt19937 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, uint64_t>> out;
    while (out.size() < distinct) {
        std::string w = synthetic_word(rng);
        if (!seen.insert(w).second) continue;
        out.emplace_back(std::move(w), std::max<uint64_t>(1, 1000000 / (out.size() + 1)));
    }
    return out;
}

// Byte-level BPE training: ranks 0..255 are the single bytes, then each
// merge of the most frequent adjacent pair (ties: smallest pair key) is the
// next rank. A pair whose concatenation is already a token is never merged,
// so every byte string has one rank.
inline std::vector<std::string> train_bpe(const std::vector<std::pair<std::string, uint64_t>>& word_counts,
                                          uint32_t vocab_size) {
    std::vector<std::string> tokens = all_single_bytes();
    std::unordered_set<std::string> known(tokens.begin(), tokens.end());
    std::vector<std::vector<uint32_t>> words;
    std::vector<int64_t> freq;
    for (const auto& [w, c] : word_counts) {
        std::vector<uint32_t> s;
        for (unsigned char ch : w) s.push_back(ch);
        words.push_back(std::move(s));
        freq.push_back(static_cast<int64_t>(c));
    }
    auto key_of = [](uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; };
    std::unordered_map<uint64_t, int64_t> count;
    std::unordered_map<uint64_t, std::vector<uint32_t>> where;
    for (uint32_t w = 0; w < words.size(); ++w) {
        for (size_t i = 0; i + 1 < words[w].size(); ++i) {
            const uint64_t k = key_of(words[w][i], words[w][i + 1]);
            count[k] += freq[w];
            where[k].push_back(w);
        }
    }
    using Entry = std::pair<int64_t, uint64_t>;  // (count, key): most frequent, then smallest key
    auto worse = [](const Entry& x, const Entry& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> heap(worse);
    for (const auto& [k, c] : count) heap.push({c, k});
    std::vector<uint32_t> stamp(words.size(), UINT32_MAX);
    while (tokens.size() < vocab_size && !heap.empty()) {
        const auto [c, k] = heap.top();
        heap.pop();
        auto it = count.find(k);
        if (it == count.end() || it->second <= 0) continue;
        if (it->second != c) {
            heap.push({it->second, k});
            continue;
        }
        const uint32_t a = static_cast<uint32_t>(k >> 32), b = static_cast<uint32_t>(k);
        std::string merged = tokens[a] + tokens[b];
        if (merged.size() > 255 || !known.insert(merged).second) {
            count.erase(it);  // never merge this pair
            continue;
        }
        const uint32_t t = static_cast<uint32_t>(tokens.size());
        tokens.push_back(std::move(merged));
        std::vector<uint32_t> occurrences = std::move(where[k]);
        where.erase(k);
        for (uint32_t w : occurrences) {
            if (stamp[w] == t) continue;
            stamp[w] = t;
            std::vector<uint32_t>& s = words[w];
            bool has = false;
            for (size_t i = 0; i + 1 < s.size(); ++i) has |= (s[i] == a && s[i + 1] == b);
            if (!has) continue;
            for (size_t i = 0; i + 1 < s.size(); ++i) count[key_of(s[i], s[i + 1])] -= freq[w];
            std::vector<uint32_t> next;
            for (size_t i = 0; i < s.size(); ++i) {
                if (i + 1 < s.size() && s[i] == a && s[i + 1] == b) {
                    next.push_back(t);
                    ++i;
                } else {
                    next.push_back(s[i]);
                }
            }
            s = std::move(next);
            for (size_t i = 0; i + 1 < s.size(); ++i) {
                const uint64_t nk = key_of(s[i], s[i + 1]);
                int64_t& nc = count[nk];
                nc += freq[w];
                if (s[i] == t || s[i + 1] == t) {
                    heap.push({nc, nk});
                    where[nk].push_back(w);
                }
            }
        }
        count.erase(k);
    }
    return tokens;
}

// A trained vocabulary of `size` ranks, cached in the temp directory so the
// test programs (one process per test) train it once.
inline std::vector<std::string> trained_tokens(uint32_t size, uint32_t distinct_words, uint32_t seed) {
    const fs::path cache = fs::temp_directory_path() / ("fennimar-trained-v1-" + std::to_string(size) + "-" +
                                                        std::to_string(distinct_words) + "-" +
                                                        std::to_string(seed) + ".tokens");
    std::vector<std::string> tokens;
    {
        std::ifstream in(cache, std::ios::binary);
        std::string len;
        while (in && std::getline(in, len)) {
            std::string t(std::stoul(len), '\0');
            in.read(t.data(), static_cast<std::streamsize>(t.size()));
            tokens.push_back(std::move(t));
        }
        if (in.eof() && tokens.size() == size) return tokens;
        tokens.clear();
    }
    tokens = train_bpe(synthetic_word_counts(distinct_words, seed), size);
    std::string image;
    for (const std::string& t : tokens) image += std::to_string(t.size()) + "\n" + t;
    const fs::path tmp = cache.string() + "." + std::to_string(std::random_device{}());
    write_file(tmp, image);
    fs::rename(tmp, cache);
    return tokens;
}

// ---- real data ----

// $FENNIMAR_DATA_DIR, else $XDG_DATA_HOME/fennimar, else ~/.local/share/fennimar.
inline fs::path data_dir() {
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "fennimar";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share" / "fennimar";
}

// Tokens of a vocabulary file, by rank (the file is assumed valid).
inline std::vector<std::string> read_tokens(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u = [&](size_t at, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint32_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
        return v;
    };
    const uint32_t n = u(0, 4);
    std::vector<std::string> tokens(n);
    size_t at = 4;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t len = u(at, 2);
        std::string bytes = data.substr(at + 2, len);
        tokens[u(at + 2 + len, 4)] = std::move(bytes);
        at += 2 + len + 4;
    }
    return tokens;
}

// The vocabulary files the real-data tests look for in the data directory.
inline const std::vector<std::string>& real_vocab_names() {
    static const std::vector<std::string> names = {"cl100k", "o200k", "llama3", "qwen3", "llama4", "tekken_nemo"};
    return names;
}
inline fs::path real_vocab_file(const std::string& name) { return data_dir() / (name + ".vocab"); }

// The shared corpus directory, or empty.
inline fs::path corpus_dir() { return fennimar_testing::shared_corpus_dir(); }

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Words and runs of a text, cut roughly as the scanners cut it: an optional
// space followed by ASCII letters, runs of digits, runs of other ASCII
// punctuation, and runs of non-ASCII characters (which holds CJK runs and
// words of other scripts).
inline std::vector<std::string> rough_pieces(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    auto cls = [](unsigned char c) {
        if (std::isalpha(c)) return 0;
        if (std::isdigit(c)) return 1;
        if (c >= 0x80) return 2;
        if (std::isspace(c)) return 3;
        return 4;
    };
    while (i < text.size()) {
        size_t j = i;
        if (text[j] == ' ' && j + 1 < text.size() && cls(static_cast<unsigned char>(text[j + 1])) != 3) ++j;
        const int c = cls(static_cast<unsigned char>(text[j]));
        ++j;
        while (j < text.size() && cls(static_cast<unsigned char>(text[j])) == c) ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace vocab_test
