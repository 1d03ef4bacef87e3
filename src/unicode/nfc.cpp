#include "unicode/nfc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/little_endian_reader.h"
#include "unicode/utf8.h"

namespace fennimar {
namespace {

constexpr uint32_t kMaxRecords = 100000;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kMaxDecomposition = 8;

// A byte of 0x80 or more that the decoder hands back on its own (stray or
// truncated) is carried through normalization as this tag plus the byte, so
// it can never match a table entry and comes out as the very same byte.
constexpr uint32_t kRawByte = 0x80000000u;

constexpr uint32_t kHangulSBase = 0xAC00;
constexpr uint32_t kHangulLBase = 0x1100;
constexpr uint32_t kHangulVBase = 0x1161;
constexpr uint32_t kHangulTBase = 0x11A7;  // one below the first trailing consonant
constexpr uint32_t kHangulLCount = 19;
constexpr uint32_t kHangulVCount = 21;
constexpr uint32_t kHangulTCount = 28;
constexpr uint32_t kHangulNCount = kHangulVCount * kHangulTCount;  // 588
constexpr uint32_t kHangulSCount = kHangulLCount * kHangulNCount;  // 11172

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Normalization takes only well-formed sequences as code points; the first
// byte of anything else (a bad continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF) is carried as a raw byte. A lenient
// decode would let a rewritten segment change malformed input: D6 23 would
// read as U+05A3, a combining mark, and come back as D6 A3, losing the "#".
inline uint32_t decode_well_formed(const uint8_t* s, size_t p, size_t len, uint32_t& n) {
    const uint32_t c = utf8_decode(s, p, len, n);
    if (n == 1) return c;
    for (uint32_t k = 1; k < n; ++k)
        if ((s[p + k] & 0xC0) != 0x80) {
            n = 1;
            return s[p];
        }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[n] || (c >= 0xD800 && c <= 0xDFFF) || c > kMaxCodePoint) {
        n = 1;
        return s[p];
    }
    return c;
}

// ---------------------------------------------------------------- loading

// Reads little-endian 32-bit words one at a time; any short read closes the
// file and throws the bad-table error.
class WordReader {
public:
    explicit WordReader(const char* path) : path_(path), f_(std::make_unique<LittleEndianReader>(path)) {
        if (!f_->open()) throw std::runtime_error(std::string("fennimar: cannot open nfc table: ") + path);
    }

    uint32_t word() {
        uint32_t w = 0;
        if (!f_->read_u32(w)) bad();
        return w;
    }

    uint32_t count() {
        uint32_t n = word();
        if (n > kMaxRecords) bad();
        return n;
    }

    [[noreturn]] void bad() {
        close();
        throw std::runtime_error(std::string("fennimar: bad nfc table: ") + path_);
    }

    void close() { f_->close(); }

private:
    const char* path_;
    std::unique_ptr<LittleEndianReader> f_;
};

// ---------------------------------------------------------------- lookups

inline bool is_unstable(const NfcTable& t, uint32_t c) {
    if (c < 0x80) return false;
    if (c <= 0xFFFF) return (t.qc_bitmap[c >> 3] >> (c & 7)) & 1;
    // The last high range whose first code point is <= c.
    auto it = std::upper_bound(t.qc_high_first.begin(), t.qc_high_first.end(), c);
    if (it == t.qc_high_first.begin()) return false;
    size_t i = static_cast<size_t>(it - t.qc_high_first.begin()) - 1;
    return c <= t.qc_high_last[i];
}

inline uint8_t ccc(const NfcTable& t, uint32_t c) {
    auto it = std::lower_bound(t.ccc_keys.begin(), t.ccc_keys.end(), c);
    if (it == t.ccc_keys.end() || *it != c) return 0;
    return t.ccc_values[static_cast<size_t>(it - t.ccc_keys.begin())];
}

inline uint32_t hangul_compose(uint32_t s, uint32_t c) {
    if (s >= kHangulLBase && s < kHangulLBase + kHangulLCount && c >= kHangulVBase &&
        c < kHangulVBase + kHangulVCount)
        return kHangulSBase + ((s - kHangulLBase) * kHangulVCount + (c - kHangulVBase)) * kHangulTCount;
    if (s >= kHangulSBase && s < kHangulSBase + kHangulSCount && (s - kHangulSBase) % kHangulTCount == 0 &&
        c > kHangulTBase && c < kHangulTBase + kHangulTCount)
        return s + (c - kHangulTBase);
    return 0;
}

// The primary composite of (s, c), or 0 when the pair does not compose.
inline uint32_t compose(const NfcTable& t, uint32_t s, uint32_t c) {
    if (uint32_t h = hangul_compose(s, c)) return h;
    const uint64_t key = (uint64_t(s) << 21) | c;
    auto it = std::lower_bound(t.comp_keys.begin(), t.comp_keys.end(), key);
    if (it == t.comp_keys.end() || *it != key) return 0;
    return t.comp_values[static_cast<size_t>(it - t.comp_keys.begin())];
}

// Index of the first non-ASCII byte at or after p, or len.
inline size_t skip_ascii(const uint8_t* s, size_t p, size_t len) {
    while (len - p >= 8) {
        uint64_t w;
        std::memcpy(&w, s + p, 8);
        if (w & kHighBits) break;
        p += 8;
    }
    while (p < len && s[p] < 0x80) ++p;
    return p;
}

// ---------------------------------------------------------------- one segment

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c & kRawByte) {
        out.push_back(static_cast<char>(c & 0xFF));
    } else if (c < 0x800) {
        char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

struct Entry {
    uint32_t cp;
    uint8_t cls;
};

// Decomposes, reorders and recomposes s[begin, end) and appends the result.
// d is scratch space owned by the calling nfc_normalize, reused across its
// segments so that a text with many short segments allocates once.
void normalize_segment(const NfcTable& t, const uint8_t* s, size_t begin, size_t end, std::vector<Entry>& d,
                       std::string& out) {
    d.clear();

    // 1. Full canonical decomposition.
    for (size_t p = begin; p < end;) {
        uint32_t n;
        uint32_t c = decode_well_formed(s, p, end, n);
        p += n;
        if (n == 1 && c >= 0x80) {
            d.push_back({kRawByte + c, 0});
        } else if (c >= kHangulSBase && c < kHangulSBase + kHangulSCount) {
            const uint32_t si = c - kHangulSBase;
            d.push_back({kHangulLBase + si / kHangulNCount, 0});
            d.push_back({kHangulVBase + (si % kHangulNCount) / kHangulTCount, 0});
            if (si % kHangulTCount) d.push_back({kHangulTBase + si % kHangulTCount, 0});
        } else {
            auto it = std::lower_bound(t.decomp_keys.begin(), t.decomp_keys.end(), c);
            if (it != t.decomp_keys.end() && *it == c) {
                const size_t i = static_cast<size_t>(it - t.decomp_keys.begin());
                for (uint32_t k = t.decomp_offsets[i]; k < t.decomp_offsets[i + 1]; ++k) {
                    const uint32_t x = t.decomp_values[k];
                    d.push_back({x, ccc(t, x)});
                }
            } else {
                d.push_back({c, ccc(t, c)});
            }
        }
    }

    // 2. Canonical ordering: a stable insertion sort inside every run of
    // non-starters (a starter never moves, so the runs sort independently).
    for (size_t i = 1; i < d.size(); ++i) {
        const Entry e = d[i];
        if (e.cls == 0) continue;
        size_t j = i;
        while (j > 0 && d[j - 1].cls > e.cls) {
            d[j] = d[j - 1];
            --j;
        }
        d[j] = e;
    }

    // 3. Canonical composition, in place: r is the length of the result kept
    // at the front of d.
    size_t r = 0;
    bool have_starter = false;
    size_t starter = 0;
    uint8_t last_class = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        const Entry e = d[i];
        const bool blocked = !have_starter || (r - 1 != starter && e.cls <= last_class);
        if (!blocked) {
            if (uint32_t comp = compose(t, d[starter].cp, e.cp)) {
                d[starter].cp = comp;
                continue;
            }
        }
        last_class = e.cls;
        if (e.cls == 0) {
            have_starter = true;
            starter = r;
            last_class = 0;
        }
        d[r++] = e;
    }

    // 4. Back to bytes.
    for (size_t i = 0; i < r; ++i) append_utf8(out, d[i].cp);
}

}  // namespace

// ---------------------------------------------------------------- interface

NfcTable load_nfc_table(const char* path) {
    WordReader in(path);
    NfcTable t;
    t.qc_bitmap.assign(8192, 0);

    // Unstable set: BMP ranges into the bitmap, the rest kept as ranges.
    const uint32_t r1 = in.count();
    for (uint32_t i = 0; i < r1; ++i) {
        const uint32_t first = in.word();
        const uint32_t last = in.word();
        if (first > last || last > kMaxCodePoint) in.bad();
        if (first <= 0xFFFF) {
            const uint32_t top = std::min<uint32_t>(last, 0xFFFF);
            for (uint32_t c = first; c <= top; ++c) t.qc_bitmap[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
        }
        if (last > 0xFFFF) {
            t.qc_high_first.push_back(std::max<uint32_t>(first, 0x10000));
            t.qc_high_last.push_back(last);
        }
    }

    const uint32_t r2 = in.count();
    t.ccc_keys.resize(r2);
    t.ccc_values.resize(r2);
    for (uint32_t i = 0; i < r2; ++i) {
        t.ccc_keys[i] = in.word();
        t.ccc_values[i] = static_cast<uint8_t>(in.word() & 0xFF);
    }

    const uint32_t r3 = in.count();
    t.decomp_keys.resize(r3);
    t.decomp_offsets.assign(size_t(r3) + 1, 0);
    for (uint32_t i = 0; i < r3; ++i) {
        t.decomp_keys[i] = in.word();
        const uint32_t n = in.word();
        if (n < 1 || n > kMaxDecomposition) in.bad();
        t.decomp_offsets[i + 1] = t.decomp_offsets[i] + n;
        for (uint32_t k = 0; k < n; ++k) t.decomp_values.push_back(in.word());
    }

    const uint32_t r4 = in.count();
    t.comp_keys.resize(r4);
    t.comp_values.resize(r4);
    for (uint32_t i = 0; i < r4; ++i) {
        const uint64_t first = in.word();
        const uint64_t second = in.word();
        t.comp_keys[i] = (first << 21) | second;
        t.comp_values[i] = in.word();
    }

    in.close();
    return t;
}

bool nfc_quick_check(const NfcTable& table, const char* text, size_t len) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    size_t p = 0;
    while (p < len) {
        p = skip_ascii(s, p, len);
        if (p >= len) break;
        uint32_t n;
        const uint32_t c = decode_well_formed(s, p, len, n);
        if (is_unstable(table, c)) return true;
        p += n;
    }
    return false;
}

void nfc_normalize(const NfcTable& table, const char* text, size_t len, std::string& out,
                   std::vector<NfcRewrite>* rewrites) {
    const size_t out_start = out.size();
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t copied = 0;    // text before this position is already in out
    size_t stable = kNone;  // start of the last stable code point since the last segment
    size_t p = 0;
    std::vector<Entry> scratch;
    while (p < len) {
        if (s[p] < 0x80) {
            p = skip_ascii(s, p, len);
            stable = p - 1;
            continue;
        }
        uint32_t n;
        const uint32_t c = decode_well_formed(s, p, len, n);
        if (!is_unstable(table, c)) {
            stable = p;
            p += n;
            continue;
        }
        // A segment runs from the last stable code point, which unstable
        // ones may combine with or reorder against, to the end of the run of
        // unstable code points.
        const size_t begin = (stable != kNone && stable >= copied) ? stable : p;
        p += n;
        while (p < len && s[p] >= 0x80) {
            const uint32_t x = decode_well_formed(s, p, len, n);
            if (!is_unstable(table, x)) break;
            p += n;
        }
        out.append(text + copied, begin - copied);
        const size_t output_begin = out.size() - out_start;
        normalize_segment(table, s, begin, p, scratch, out);
        if (rewrites) rewrites->push_back({begin, p, output_begin, out.size() - out_start});
        copied = p;
        stable = kNone;
    }
    out.append(text + copied, len - copied);
}

}  // namespace fennimar
