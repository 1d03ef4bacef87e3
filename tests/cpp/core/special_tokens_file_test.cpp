// The ".special" file: count, then per token a u32 id, a u16 length (1..64)
// and the text. Each row is a file and what the reader must make of it.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/special_tokens_file.h"

namespace fs = std::filesystem;
using fennimar::read_special_tokens;
using fennimar::SpecialToken;

namespace {

// Builds small binary files byte by byte, passes each to read_special_tokens and checks either the
// vector it fills or the exception it throws. The fixture gives each test its own temporary
// directory, and write replaces the one file there before a read. The table tests take a fresh
// vector per row and probe the descriptor number before and after the call, so a file left open
// shows on the normal and on the throwing path. Integers are copied in the host's byte order.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// The length field always matches the text here: record(9, "b") gives 4 + 2 + 1 = 7 bytes. Rows
// that need a false length therefore join u32 and u16 by hand.
std::string record(uint32_t id, const std::string& text) {
    return u32(id) + u16(static_cast<uint16_t>(text.size())) + text;
}

class SpecialTokensFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "fennimar-special-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable string, and dir_ may take
        // the name only afterwards. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/x.special";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary, so it is flushed and closed when the statement ends, before
    // next_fd probes. Opening truncates, so a short row keeps no bytes of a longer one before it.
    void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

    // The lowest free descriptor before reading; if the reader closed its
    // file, the next open gets the same number again.
    static int next_fd() {
        int fd = open("/dev/null", O_RDONLY);
        close(fd);
        return fd;
    }

    std::string dir_;
    std::string path_;
};

using Tokens = std::vector<std::pair<std::string, uint32_t>>;

// Pairs have == and can be printed by gtest, so a mismatch shows texts and ids in file order.
Tokens as_pairs(const std::vector<SpecialToken>& specials) {
    Tokens out;
    for (const auto& s : specials) out.emplace_back(s.text, s.id);
    return out;
}

TEST_F(SpecialTokensFile, AcceptedFiles) {
    const std::string max_text(64, 'x');
    std::string four_thousand_96 = u32(4096);
    Tokens many;
    for (uint32_t i = 0; i < 4096; ++i) {
        // File and expectation grow in the same loop; the last record is "t4095" with id 204095.
        four_thousand_96 += record(200000 + i, "t" + std::to_string(i));
        many.emplace_back("t" + std::to_string(i), 200000 + i);
    }
    const struct {
        const char* rule;
        std::string bytes;
        Tokens expected;
    } rows[] = {
        {"count 0", u32(0), {}},
        {"one token", u32(1) + record(100257, "<|endoftext|>"), {{"<|endoftext|>", 100257}}},
        {"file order kept", u32(2) + record(9, "b") + record(3, "a"), {{"b", 9}, {"a", 3}}},
        {"length 64 accepted", u32(1) + record(5, max_text), {{max_text, 5}}},
        {"bytes after the last record ignored", u32(1) + record(1, "a") + "junk", {{"a", 1}}},
        {"count 0 with trailing bytes", u32(0) + record(1, "a"), {}},
        {"duplicate ids both kept", u32(2) + record(7, "x") + record(7, "y"), {{"x", 7}, {"y", 7}}},
        {"duplicate texts both kept", u32(2) + record(7, "x") + record(8, "x"), {{"x", 7}, {"x", 8}}},
        {"ids unchecked: 0 and 2^32-1", u32(2) + record(0, "lo") + record(0xFFFFFFFFu, "hi"), {{"lo", 0}, {"hi", 0xFFFFFFFFu}}},
        {"text not UTF-8, with NUL", u32(1) + record(4, std::string("\xff\x00\xc3", 3)), {{std::string("\xff\x00\xc3", 3), 4}}},
        {"count 4096 accepted", four_thousand_96, many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        write(row.bytes);
        const int fd = next_fd();
        // Must be new for each row, since the reader appends and would otherwise carry tokens
        // over.
        std::vector<SpecialToken> specials;
        read_special_tokens(path_.c_str(), specials);
        EXPECT_EQ(as_pairs(specials), row.expected);
        EXPECT_EQ(next_fd(), fd) << "the reader left the file open";
    }
}

TEST_F(SpecialTokensFile, AppendsToWhatIsThere) {
    write(u32(1) + record(2, "new"));
    std::vector<SpecialToken> specials{{"old", 1}};
    read_special_tokens(path_.c_str(), specials);
    EXPECT_EQ(as_pairs(specials), (Tokens{{"old", 1}, {"new", 2}}));
}

// An absent file is no error, unlike an existing empty one, which MalformedFiles expects to throw.
TEST_F(SpecialTokensFile, MissingFileAddsNothing) {
    std::vector<SpecialToken> specials;
    EXPECT_NO_THROW(read_special_tokens((dir_ + "/absent.special").c_str(), specials));
    EXPECT_TRUE(specials.empty());
}

TEST_F(SpecialTokensFile, MalformedFiles) {
    // Each row aims at one defect. The 65-byte text is present in full, so only its length is
    // wrong, and count 4097 comes with 4097 * 7 bytes, room for that many shortest records.
    // Literals holding NUL bytes pass their size explicitly, or the string would stop at the first
    // NUL.
    const struct {
        const char* rule;
        std::string bytes;
    } rows[] = {
        {"empty file", ""},
        {"truncated count", std::string("\x01\x00\x00", 3)},
        {"count 4097", u32(4097) + std::string(4097 * 7, 'a')},
        {"count far too large", u32(0xFFFFFFFFu)},
        {"no record after the count", u32(1)},
        {"truncated id", u32(1) + std::string("\x01\x00", 2)},
        {"missing length", u32(1) + u32(5)},
        {"truncated length", u32(1) + u32(5) + std::string("\x01", 1)},
        {"length 0", u32(1) + u32(5) + u16(0)},
        {"length 65", u32(1) + u32(5) + u16(65) + std::string(65, 'x')},
        {"length 0xFFFF", u32(1) + u32(5) + u16(0xFFFF) + std::string(100, 'x')},
        {"text ends early", u32(1) + u32(5) + u16(10) + "short"},
        {"second record missing", u32(2) + record(1, "a")},
        {"second record ends inside its text", u32(2) + record(1, "a") + u32(2) + u16(4) + "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        write(row.bytes);
        const int fd = next_fd();
        std::vector<SpecialToken> specials;
        try {
            read_special_tokens(path_.c_str(), specials);
            // Not fatal, so the descriptor check and the remaining rows still run.
            ADD_FAILURE() << "expected an exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "fennimar: bad special-tokens file: " + path_);
        }
        // Placed after the catch so that it also covers the path where the reader threw.
        EXPECT_EQ(next_fd(), fd) << "the reader left the file open";
    }
}

}  // namespace
