#pragma once
// Encoding a text that is produced a part at a time (a long str transcoded
// to UTF-8 as it is read) without ever holding all of it: each round hands
// the text up to its last safe cut to the encoder and carries the rest over,
// so the ids are those of the whole text.

#include <cstddef>
#include <string>
#include <string_view>

#include "encode/piece_safe_cut.h"

namespace fennimar {

// Calls consume(part) for consecutive parts of the text that produce makes,
// each ending at a safe cut of the text (the last one at its end).
// produce(buffer, want) appends the next whole characters of the text to
// `buffer`, at least `want` bytes of them unless the text ends first, and
// returns whether any remain after them. `buffer` is the caller's, so that
// its memory can serve many calls; it holds at most one part plus what
// follows the last cut, unless a stretch of the text has no safe cut at all
// (text without line feeds or ASCII letters before spaces), which is then
// held whole.
template <class Produce, class Consume>
void for_each_safe_part(std::string& buffer, size_t part_bytes, Produce&& produce, Consume&& consume) {
    buffer.clear();
    size_t searched = 0;  // no safe cut lies in buffer(0, searched]
    while (produce(buffer, part_bytes)) {
        if (buffer.size() < 2) continue;
        // A cut needs the character after it: the last byte is none.
        const size_t last = buffer.size() - 1;
        const size_t cut = last_piece_safe_cut(buffer, searched, last);
        if (cut == 0) {
            searched = last;
            continue;
        }
        consume(std::string_view(buffer.data(), cut));
        buffer.erase(0, cut);
        searched = buffer.size() - 1;  // what lay after the last cut
    }
    if (!buffer.empty()) consume(std::string_view(buffer));
}

}  // namespace fennimar
