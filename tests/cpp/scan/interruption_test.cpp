// The interruption check of long encodes: called about once per interval of
// input (also across many short texts), its exception abandons the call, in a
// batch the workers stop too, and the tokenizer encodes correctly afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "small_data_files.h"
#include "core/tokenizer.h"
#include "scan/interruption.h"

namespace fennimar {
namespace {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Counts its calls; throws on call number `throw_at` (0: never).
class CountingCheck final : public InterruptionCheck {
public:
    explicit CountingCheck(int throw_at) : throw_at_(throw_at) {}
    void check() override {
        if (++calls == throw_at_) throw Interrupted();
    }
    int calls = 0;

private:
    int throw_at_;
};

class Interruption : public ::testing::Test {
protected:
    void SetUp() override {
        fennimar_testdata::write_small_encoding(dir_.path(), "tiny", "cl100k");
        tok_ = Tokenizer::load(dir_.path(), "tiny");
        for (int i = 0; i < 8; ++i) sample_ += "the 123 cat's   and\n\n";
        tok_->encode_ordinary(sample_, expected_);
        while (text_.size() < 8 * kInterruptionInterval) text_ += sample_;
    }
    std::vector<uint32_t> encode(std::string_view s) const {
        std::vector<uint32_t> out;
        tok_->encode_ordinary(s, out);
        return out;
    }
    fennimar_testdata::TempDir dir_;
    std::unique_ptr<Tokenizer> tok_;
    std::string sample_, text_;
    std::vector<uint32_t> expected_;
};

TEST_F(Interruption, CalledAboutOncePerInterval) {
    CountingCheck check(0);
    ScopedInterruptionCheck scope(&check);
    encode(text_);
    EXPECT_GE(check.calls, 7);
    EXPECT_LE(check.calls, 9);
    // Short texts add up to the same number of checks.
    check.calls = 0;
    for (size_t at = 0; at < text_.size(); at += sample_.size()) encode(std::string_view(text_).substr(at, sample_.size()));
    EXPECT_GE(check.calls, 7);
    EXPECT_LE(check.calls, 9);
}

TEST_F(Interruption, ThrowAbandonsTheCallAndLeavesTheTokenizerUsable) {
    const std::vector<std::string_view> batch(6, text_);
    const struct {
        const char* call;
        std::function<void()> run;
    } rows[] = {
        {"encode_ordinary", [&] { encode(text_); }},
        {"encode_with_special", [&] { tok_->encode_with_special(text_); }},
        {"encode_batch, one worker", [&] { tok_->encode_batch(batch, 1, false); }},
        {"encode_batch, three workers", [&] { tok_->encode_batch(batch, 3, true); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        {
            CountingCheck check(3);
            ScopedInterruptionCheck scope(&check);
            EXPECT_THROW(row.run(), Interrupted);
        }
        EXPECT_EQ(encode(sample_), expected_);
    }
    EXPECT_EQ(current_interruption_check(), nullptr);
}

}  // namespace
}  // namespace fennimar
