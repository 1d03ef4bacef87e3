/*
 * Finds special tokens by jumping with memchr between occurrences of their first bytes and hashing
 * the bytes found there, once per distinct token length. build sorts the tokens into groups by
 * first byte, and the searches read those groups. A Scanner keeps one candidate position per group
 * and merges them to yield the leftmost match. It holds references to the index and the active
 * flags and a view of the text, so all three must outlive it, and the index must not be rebuilt
 * meanwhile.
 */
#include "core/special_index.h"

#include <algorithm>
#include <cstring>

namespace fennimar {
namespace {

// Position of the first byte b at or after from, or npos.
size_t find_byte(std::string_view text, size_t from, uint8_t b) {
    // Callers pass the position after a hit, which is text.size() when the hit was the last byte;
    // a larger value would wrap the length subtraction below.
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = std::memchr(text.data() + from, b, text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

void SpecialIndex::build(const std::vector<SpecialToken>& specials) {
    groups_.clear();
    first_by_text_.clear();
    group_of_byte_.fill(-1);
    // Empty texts count too, so that occurs and active can be indexed by position in specials.
    token_count_ = specials.size();
    for (uint32_t i = 0; i < specials.size(); ++i) {
        const std::string& t = specials[i].text;
        if (t.empty()) continue;  // the reader never yields one; nothing could match it
        first_by_text_.emplace(t, i);  // keeps the first listed
        const uint8_t b = static_cast<uint8_t>(t[0]);
        if (group_of_byte_[b] < 0) {
            // An index rather than a pointer, because growing groups_ may move its elements.
            group_of_byte_[b] = static_cast<int32_t>(groups_.size());
            groups_.emplace_back();
            groups_.back().first_byte = b;
        }
        Group& g = groups_[group_of_byte_[b]];
        g.first_by_text.emplace(t, i);
        g.members.push_back(i);
        const uint32_t len = static_cast<uint32_t>(t.size());
        if (std::find(g.lengths.begin(), g.lengths.end(), len) == g.lengths.end()) g.lengths.push_back(len);
    }
    // Ascending order lets the searches stop at the first length that no longer fits in the text.
    for (Group& g : groups_) std::sort(g.lengths.begin(), g.lengths.end());
}

uint32_t SpecialIndex::find_text(std::string_view s) const {
    auto it = first_by_text_.find(std::string(s));
    return it == first_by_text_.end() ? kNone : it->second;
}

uint32_t SpecialIndex::match_at(const Group& g, std::string_view text, size_t pos,
                                const std::vector<uint8_t>& active) const {
    uint32_t best = kNone;
    std::string key;
    for (uint32_t len : g.lengths) {
        if (len > text.size() - pos) break;
        key.assign(text.data() + pos, len);
        auto it = g.first_by_text.find(key);
        if (it == g.first_by_text.end()) continue;
        // Of equal texts only the first listed is in the map, so its flag decides for its
        // duplicates.
        if (!active.empty() && !active[it->second]) continue;
        // The lowest index wins, not the longest text: with "<a" at index 5 and "<a>" at index 2,
        // the text "<a>" gives 2; with the indexes swapped it gives the shorter token.
        best = std::min(best, it->second);
    }
    return best;
}

SpecialIndex::Scanner::Scanner(const SpecialIndex& index, std::string_view text,
                               const std::vector<uint8_t>& active)
    : index_(index), text_(text), active_(active), next_pos_(index.groups_.size(), 0),
      group_on_(index.groups_.size(), 0) {
    for (size_t g = 0; g < index.groups_.size(); ++g) {
        if (active.empty()) {
            group_on_[g] = 1;
        } else {
            for (uint32_t i : index.groups_[g].members)
                if (active[i]) {
                    group_on_[g] = 1;
                    break;
                }
        }
        // npos takes a group out of the walk for good, since next skips such groups.
        next_pos_[g] = group_on_[g] ? find_byte(text, 0, index.groups_[g].first_byte) : std::string_view::npos;
    }
}

// Candidates only move forward, so from must not decrease between calls, or occurrences before a
// group's candidate are missed. A match does not advance its group: the same from gives the same
// match again, so the caller passes a position beyond it.
bool SpecialIndex::Scanner::next(size_t from, size_t& pos, uint32_t& token) {
    for (;;) {
        // Bring every group's candidate up to `from`, then take the leftmost.
        size_t best_pos = std::string_view::npos;
        size_t best_group = 0;
        for (size_t g = 0; g < next_pos_.size(); ++g) {
            size_t& p = next_pos_[g];
            if (p == std::string_view::npos) continue;
            if (p < from) {
                p = find_byte(text_, from, index_.groups_[g].first_byte);
                if (p == std::string_view::npos) continue;
            }
            if (p < best_pos) {
                best_pos = p;
                best_group = g;
            }
        }
        if (best_pos == std::string_view::npos) return false;
        const uint32_t t = index_.match_at(index_.groups_[best_group], text_, best_pos, active_);
        if (t != kNone) {
            pos = best_pos;
            token = t;
            return true;
        }
        // No active token starts here; this group's next candidate lies further on.
        next_pos_[best_group] = find_byte(text_, best_pos + 1, index_.groups_[best_group].first_byte);
        from = std::max(from, best_pos);
    }
}

void SpecialIndex::mark_occurring(std::string_view text, std::vector<uint8_t>& occurs) const {
    occurs.assign(token_count_, 0);
    std::string key;
    for (const Group& g : groups_) {
        for (size_t p = find_byte(text, 0, g.first_byte); p != std::string_view::npos;
             p = find_byte(text, p + 1, g.first_byte)) {
            for (uint32_t len : g.lengths) {
                if (len > text.size() - p) break;
                key.assign(text.data() + p, len);
                auto it = g.first_by_text.find(key);
                if (it != g.first_by_text.end()) occurs[it->second] = 1;
            }
        }
    }
}

}  // namespace fennimar
