/*
 * Turns a rendered chat into token ids with an optional assistant mask, into a token count, or
 * back into plain text. Encoding and counting walk the segments through the same helper, so both
 * hand the tokenizer the same stretches and agree on token boundaries. A special token contributes
 * its id directly and breaks a stretch. The mask of a stretch is filled in one go when its
 * segments agree, and worked out token by token from byte positions when they don't.
 */
#include "chat/chat_encode.h"

#include <algorithm>
#include <string_view>

#include "encode/token_offsets.h"

namespace fennimar {
namespace {

using Segment = ChatSegments::Segment;

// Calls stretch(first, last) for each run [first, last) of consecutive text
// segments and special(segment) for each special token, in order.
template <class OnStretch, class OnSpecial>
void for_each_stretch(const ChatSegments& segments, OnStretch&& stretch, OnSpecial&& special) {
    const std::vector<Segment>& s = segments.segments();
    for (size_t i = 0; i < s.size();) {
        if (s[i].special != ChatSegments::kText) {
            special(s[i]);
            ++i;
            continue;
        }
        // Starting at i + 1 keeps the run non-empty, so the callbacks may read s[first] and s[last
        // - 1] unchecked.
        size_t j = i + 1;
        while (j < s.size() && s[j].special == ChatSegments::kText) ++j;
        stretch(i, j);
        i = j;
    }
}

// The mask of a stretch whose segments differ in mask: a token is the
// assistant's when any of its bytes is (the rule of the training templates'
// character spans, which mark every token that touches one).
void mixed_stretch_mask(const Tokenizer& t, const ChatSegments& segments, size_t first, size_t last,
                        const std::vector<uint32_t>& ids, size_t from, std::vector<uint8_t>& mask) {
    const std::vector<Segment>& s = segments.segments();
    // Segment offsets count from the start of the whole text buffer, token starts from the start
    // of this stretch; base converts between the two.
    const size_t base = s[first].begin;
    const std::string_view text(segments.text().data() + base, s[last - 1].end - base);
    const std::vector<uint32_t> stretch_ids(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
    const std::vector<uint64_t> starts = token_starts(t, text, stretch_ids, nullptr, PositionUnit::bytes);
    // Assistant bytes counted up to each position, by segment.
    size_t seg = first;
    // With user text "ab" at [0, 2), assistant text "cd" at [2, 4) and tokens "abc" and "d", the
    // first token covers [0, 3) and reaches the second segment, so both get 1.
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = base + starts[k];
        // The maximum keeps the range at least one byte long when the next token has the same
        // start; the last token runs to the end of the stretch.
        const size_t end = k + 1 < starts.size() ? base + std::max<uint64_t>(starts[k + 1], starts[k] + 1)
                                                 : base + text.size();
        while (seg + 1 < last && s[seg].end <= begin) ++seg;
        bool assistant = false;
        // The scan uses its own index because the next token may still begin in segment seg.
        for (size_t j = seg; j < last && s[j].begin < end; ++j) assistant = assistant || s[j].assistant;
        mask.push_back(assistant ? 1 : 0);
    }
}

}  // namespace

void encode_chat_segments(const Tokenizer& t, const ChatSegments& segments, std::vector<uint32_t>& ids,
                          std::vector<uint8_t>* mask) {
    const std::vector<Segment>& s = segments.segments();
    const std::string& text = segments.text();
    for_each_stretch(
        segments,
        [&](size_t first, size_t last) {
            // Taken before encoding, so the mixed case can pick out the ids this stretch added.
            const size_t from = ids.size();
            t.encode_ordinary(std::string_view(text.data() + s[first].begin, s[last - 1].end - s[first].begin),
                              ids);
            if (mask == nullptr) return;
            bool uniform = true;
            for (size_t j = first + 1; j < last; ++j) uniform = uniform && s[j].assistant == s[first].assistant;
            // Resizing fills in just the new ids' entries, which requires mask to be as long as
            // ids on entry.
            if (uniform)
                mask->resize(ids.size(), s[first].assistant ? 1 : 0);
            else
                mixed_stretch_mask(t, segments, first, last, ids, from, *mask);
        },
        [&](const Segment& special) {
            ids.push_back(special.special);
            if (mask != nullptr) mask->push_back(special.assistant ? 1 : 0);
        });
}

uint64_t count_chat_segments(const Tokenizer& t, const ChatSegments& segments) {
    const std::vector<Segment>& s = segments.segments();
    const std::string& text = segments.text();
    uint64_t total = 0;
    for_each_stretch(
        segments,
        [&](size_t first, size_t last) {
            // Counted per stretch, not per segment, because a token may span a segment boundary.
            total += t.count_ordinary(
                std::string_view(text.data() + s[first].begin, s[last - 1].end - s[first].begin));
        },
        [&](const Segment&) { ++total; });
    return total;
}

std::string chat_segments_text(const Tokenizer& t, const ChatSegments& segments) {
    std::string out;
    for (const Segment& seg : segments.segments()) {
        if (seg.special == ChatSegments::kText) {
            out.append(segments.text(), seg.begin, seg.end - seg.begin);
            continue;
        }
        for (const SpecialToken& special : t.specials) {
            if (special.id == seg.special) {
                out += special.text;
                break;
            }
        }
    }
    return out;
}

}  // namespace fennimar
