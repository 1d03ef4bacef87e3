#pragma once
// What a chat renderer produces: a sequence of special-token ids and stretches
// of ordinary text, each marked with whether the assistant produces it. The
// renderers never turn text into a control token: message text only ever
// enters as ordinary text, so a user typing "<|im_end|>" gets the ids of
// those characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar {

class ChatSegments {
public:
    static constexpr uint32_t kText = 0xFFFFFFFFu;

    struct Segment {
        uint32_t special;    // the token's id, or kText
        size_t begin, end;   // a text segment's bytes in text()
        bool assistant;      // the mask bit of every token of the segment
    };

    void special(uint32_t id, bool assistant) { segments_.push_back({id, 0, 0, assistant}); }
    void text(std::string_view s, bool assistant) {
        if (s.empty()) return;
        const size_t begin = text_.size();
        text_.append(s);
        segments_.push_back({kText, begin, text_.size(), assistant});
    }
    void clear() {
        text_.clear();
        segments_.clear();
    }

    const std::vector<Segment>& segments() const { return segments_; }
    // All text segments, back to back: consecutive text segments are one
    // stretch of it, encoded as a whole.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<Segment> segments_;
};

}  // namespace fennimar
