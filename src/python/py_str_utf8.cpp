#include "python/py_str_utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fennimar {
namespace {

// Below this many characters a str is converted whole: the copy is small and
// comes from memory the allocator already holds.
constexpr Py_ssize_t kPartsFromChars = 64 * 1024;

// Writes the UTF-8 form of c (not a surrogate) at w; returns the end.
inline char* put_code_point(char* w, uint32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}

inline bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Transcodes src[0..n) to w; stops before a surrogate. Returns the end of
// what was written and sets `read` to the characters taken. Runs of ASCII
// go a word at a time: `ascii_mask` has the bits of a word of characters
// that only non-ASCII characters set.
template <class Unit, uint64_t ascii_mask>
char* transcode(const Unit* src, size_t n, char* w, size_t& read) {
    constexpr size_t kPerWord = sizeof(uint64_t) / sizeof(Unit);
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Two-byte characters (prose with typographic quotes or dashes is
        // stored so) eight at a time.
        if constexpr (sizeof(Unit) == 2) {
            const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
            while (i + 8 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high_bits), _mm_setzero_si128())) != 0xFFFF)
                    break;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
                w += 8;
                i += 8;
            }
            // The blocks may have taken the last character: src[n] is past the end
            // (in a str, its terminating zero, which would be written as a character).
            if (i == n) break;
        }
#endif
        if (i + kPerWord <= n) {
            uint64_t word;
            std::memcpy(&word, src + i, sizeof word);
            if ((word & ascii_mask) == 0) {
                for (size_t k = 0; k < kPerWord; ++k) w[k] = static_cast<char>(src[i + k]);
                w += kPerWord;
                i += kPerWord;
                continue;
            }
        }
        const uint32_t c = src[i];
        if (is_surrogate(c)) break;
        w = put_code_point(w, c);
        ++i;
    }
    read = i;
    return w;
}

}  // namespace

StrUtf8Reader::StrUtf8Reader(PyObject* str)
    : kind_(PyUnicode_KIND(str)), data_(PyUnicode_DATA(str)), length_(static_cast<size_t>(PyUnicode_GET_LENGTH(str))) {}

bool StrUtf8Reader::append(std::string& out, size_t want) {
    // A step at a time, so that the room made (and zero-filled) ahead of the
    // writes stays small whatever `want` is.
    constexpr size_t kStepChars = 16 * 1024;
    const size_t max_bytes = kind_ == PyUnicode_1BYTE_KIND ? 2 : kind_ == PyUnicode_2BYTE_KIND ? 3 : 4;
    const size_t goal = out.size() + want;
    while (!met_surrogate_ && at_ < length_ && out.size() < goal) {
        const size_t n = kStepChars < length_ - at_ ? kStepChars : length_ - at_;
        const size_t at = out.size();
        out.resize(at + n * max_bytes);
        char* w = out.data() + at;
        size_t read = 0;
        if (kind_ == PyUnicode_1BYTE_KIND) {
            w = transcode<Py_UCS1, 0x8080808080808080ull>(static_cast<const Py_UCS1*>(data_) + at_, n, w, read);
        } else if (kind_ == PyUnicode_2BYTE_KIND) {
            w = transcode<Py_UCS2, 0xFF80FF80FF80FF80ull>(static_cast<const Py_UCS2*>(data_) + at_, n, w, read);
        } else {
            w = transcode<Py_UCS4, 0xFFFFFF80FFFFFF80ull>(static_cast<const Py_UCS4*>(data_) + at_, n, w, read);
        }
        out.resize(static_cast<size_t>(w - out.data()));
        at_ += read;
        met_surrogate_ = read < n;
    }
    return !met_surrogate_ && at_ < length_;
}

bool read_str_in_parts(PyObject* str) {
    if (PyUnicode_GET_LENGTH(str) < kPartsFromChars || PyUnicode_IS_ASCII(str)) return false;
    // A str keeps the UTF-8 form it was once asked for; no public call tells
    // whether it has one without making it.
    return reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8 == nullptr;
}

}  // namespace fennimar
