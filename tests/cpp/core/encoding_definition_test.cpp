// The ".enc" definition file: line rules, value rules and messages, checked on
// the parser directly (one row per rule) and through Tokenizer::load for the
// rules that depend on the order of loading.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/encoding_definition.h"
#include "core/tokenizer.h"

namespace fs = std::filesystem;
using fennimar::EncodingDefinition;
using fennimar::parse_encoding_definition;

namespace {

// Writes small definition files into a fresh temporary directory and compares what comes back,
// either the parsed fields or the full text of the error, with a table of rows. The first group of
// tests hands an open file to the parser through parse, which also watches that the file gets
// closed. The second group goes through Tokenizer::load by way of load_error, with just enough
// data files beside the definition to show which problem is reported first. The directory object
// must outlive every load in its test, since its destructor deletes the files.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "fennimar-enc-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the writable
        // buffer of a string and not a constant; path_ is set only after that.
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before the caller opens it. Opening truncates, which lets each row of a table
        // reuse the same name, and binary mode keeps CR and NUL bytes as given.
        std::ofstream(file(name), std::ios::binary) << bytes;
    }

private:
    std::string path_;
};

// The answer holds only until something else opens a file, because the system may hand out the
// same number again; ask directly after the call under test.
bool fd_is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Parses `content` as a definition file at `path`; also checks that the
// parser closed the file, on success and on failure alike.
EncodingDefinition parse(const TempDir& dir, const std::string& content, std::string* error = nullptr) {
    dir.write("x.enc", content);
    const std::string path = dir.file("x.enc");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) std::abort();
    // The number is taken now because f may not be used any more once the parser has closed it.
    const int fd = fileno(f);
    // Keeps its default values if the parser throws, and is then returned that way; callers that
    // expect an error look only at the message.
    EncodingDefinition def;
    try {
        def = parse_encoding_definition(f, path);
    } catch (const std::runtime_error& e) {
        // Without an error pointer the caller expects success, so a throw is recorded as a failure
        // and the test goes on with its next row. With one, the string stays as the caller set it
        // when nothing is thrown.
        if (!error) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        } else {
            *error = e.what();
        }
    }
    EXPECT_TRUE(fd_is_closed(fd)) << "the parser left the file open";
    return def;
}

// One definition file that must parse, with the three fields it must produce. A row whose content
// does not mention nfc or id_offset expects false and 0.
struct Accepted {
    const char* rule;
    std::string content;
    std::string scanner;
    bool nfc;
    uint32_t id_offset;
};

// Part of the expected error text, so it has to match the parser's wording to the letter.
const char* const kOffsetRule = "a decimal number from 0 to 4294967295";

// The parser takes a line in pieces of at most 255 bytes. The first piece is "#" and 254 times
// "c"; the other 46 are left for a second piece, which no longer starts with "#" and is therefore
// refused as a bad line.
const std::string kLongComment = "#" + std::string(300, 'c') + "\n";

TEST(EncodingDefinition, AcceptedFiles) {
    // Only trailing spaces, CRs and the newline are stripped, and the scanner name is not checked
    // at this stage, so "o200k" with a tab passes here and fails later in load. The NUL row gives
    // its length, 18, because the literal would otherwise end at the NUL. In the last row
    // "scanner=qwen" has 12 bytes and 243 spaces bring it to 255; the remaining spaces form a
    // piece that strips to nothing and is skipped like an empty line.
    const Accepted rows[] = {
        {"only the scanner", "scanner=cl100k\n", "cl100k", false, 0},
        {"tekken with an offset", "scanner=tekken\nid_offset=1000\n", "tekken", false, 1000},
        {"CRLF like LF", "scanner=qwen\r\nnfc=1\r\nid_offset=7\r\n", "qwen", true, 7},
        {"no final newline", "scanner=llama3", "llama3", false, 0},
        {"trailing spaces and CRs stripped repeatedly", "scanner=o200k \r \r\n", "o200k", false, 0},
        {"tab is kept", "scanner=o200k\t\n", "o200k\t", false, 0},
        {"space after = is kept", "scanner= o200k\n", " o200k", false, 0},
        {"empty scanner value", "scanner=\n", "", false, 0},
        {"no scanner line", "nfc=1\n", "", true, 0},
        {"comments and empty lines ignored", "# a comment\n\n   \r\n#scanner=qwen\nscanner=cl100k\n", "cl100k", false, 0},
        {"last scanner wins", "scanner=llama3\nscanner=qwen\n", "qwen", false, 0},
        {"nfc=1 on", "scanner=qwen\nnfc=1\n", "qwen", true, 0},
        {"nfc=0 off", "scanner=qwen\nnfc=0\n", "qwen", false, 0},
        {"nfc=1 then nfc=0: last wins", "scanner=qwen\nnfc=1\nnfc=0\n", "qwen", false, 0},
        {"id_offset last wins", "scanner=cl100k\nid_offset=5\nid_offset=9\n", "cl100k", false, 9},
        {"id_offset largest", "scanner=cl100k\nid_offset=4294967295\n", "cl100k", false, 0xFFFFFFFFu},
        {"id_offset leading zeros", "scanner=cl100k\nid_offset=000000000042\n", "cl100k", false, 42},
        {"NUL ends the line", std::string("scanner=qwen\0junk\n", 18), "qwen", false, 0},
        {"255-byte comment fits one read", "#" + std::string(254, 'c') + "\nscanner=qwen\n", "qwen", false, 0},
        {"long value is cut at 255 bytes per piece, then the piece of spaces is empty",
         "scanner=qwen" + std::string(243, ' ') + "   \n", "qwen", false, 0},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        // No error pointer is passed, so a refusal of any row counts as a failure.
        EncodingDefinition def = parse(dir, row.content);
        EXPECT_EQ(def.scanner, row.scanner);
        EXPECT_EQ(def.nfc, row.nfc);
        EXPECT_EQ(def.id_offset, row.id_offset);
    }
}

// One definition file that must be refused because of a line that is no comment, not empty and has
// no known key directly followed by "=".
struct Refused {
    const char* rule;
    std::string content;
    std::string shown_line;  // the offending line after stripping
};

TEST(EncodingDefinition, BadLines) {
    // Stripping works on the end of the line only: "bogus" followed by a space and CRLF is shown
    // as "bogus", while leading spaces stay and make the line bad, even before a "#".
    const Refused rows[] = {
        {"key with a capital letter", "Scanner=cl100k\n", "Scanner=cl100k"},
        {"indented comment", "scanner=cl100k\n  # note\n", "  # note"},
        {"key without =", "scanner\n", "scanner"},
        {"short nfc key", "nfc\n", "nfc"},
        {"space before =", "scanner =cl100k\n", "scanner =cl100k"},
        {"unknown key", "scanner=cl100k\nvocab=x.vocab\n", "vocab=x.vocab"},
        {"leading space before a key", " scanner=cl100k\n", " scanner=cl100k"},
        {"tab-only line is not empty", "\t\n", "\t"},
        {"second piece of a long comment", kLongComment, std::string(46, 'c')},
        {"CRLF stripped from the shown line", "scanner=qwen\r\nbogus \r\n", "bogus"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        // Fresh for each row, so a file that is wrongly accepted leaves it empty and the
        // comparison below fails.
        std::string error;
        parse(dir, row.content, &error);
        EXPECT_EQ(error, "fennimar: bad line in " + dir.file("x.enc") + ": " + row.shown_line);
    }
}

// A value that is not exactly what the key allows is refused, naming the file
// and the value, before any data file is read.
TEST(EncodingDefinition, BadValues) {
    // The key, value and allowed text are put together into the expected message, so a row also
    // fixes how the value is quoted, including a leading space or a trailing tab.
    const struct {
        const char* rule;
        std::string content;
        std::string key, value, allowed;
    } rows[] = {
        {"nfc=true", "scanner=qwen\nnfc=true\n", "nfc", "true", "0 | 1"},
        {"nfc empty", "scanner=qwen\nnfc=\n", "nfc", "", "0 | 1"},
        {"nfc=11", "scanner=qwen\nnfc=11\n", "nfc", "11", "0 | 1"},
        {"nfc=1 and a tab", "scanner=qwen\nnfc=1\t\n", "nfc", "1\t", "0 | 1"},
        {"id_offset minus one", "scanner=cl100k\nid_offset=-1\n", "id_offset", "-1", kOffsetRule},
        {"id_offset digits then letters", "scanner=cl100k\nid_offset=12abc\n", "id_offset", "12abc", kOffsetRule},
        {"id_offset empty", "scanner=cl100k\nid_offset=\n", "id_offset", "", kOffsetRule},
        {"id_offset leading space", "scanner=cl100k\nid_offset= 42\n", "id_offset", " 42", kOffsetRule},
        {"id_offset plus sign", "scanner=cl100k\nid_offset=+3\n", "id_offset", "+3", kOffsetRule},
        {"id_offset one past 32 bits", "scanner=cl100k\nid_offset=4294967296\n", "id_offset", "4294967296", kOffsetRule},
        {"id_offset far past 32 bits", "id_offset=99999999999999999999999\n", "id_offset", "99999999999999999999999", kOffsetRule},
        {"id_offset no digits", "scanner=cl100k\nid_offset=abc\n", "id_offset", "abc", kOffsetRule},
        {"first bad value wins", "nfc=2\nid_offset=x\nbogus\n", "nfc", "2", "0 | 1"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        std::string error;
        parse(dir, row.content, &error);
        // The row "nfc=true" expects "bad nfc in", the path, and then 'true' (0 | 1). In the last
        // row three lines are wrong and only the first is reported, since parsing stops there.
        EXPECT_EQ(error, "fennimar: bad " + row.key + " in " + dir.file("x.enc") + ": '" + row.value + "' (" +
                             row.allowed + ")");
    }
}

// ------------------------------------------------------------ through Tokenizer::load
// These need the vocabulary loader; they skip while it is not built yet.

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the value's bytes as they lie in memory, so the files built here have the byte order of
// the machine running the test; on a little-endian one, 1 becomes 01 00.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// A vocabulary of the 256 single bytes, rank = byte value.
std::string byte_vocab() {
    // The token count comes first, then for each token a 2-byte length, its bytes and a 4-byte
    // rank. With one byte per token that is 4 + 256 * 7 = 1796 bytes.
    std::string out = u32(256);
    for (uint32_t b = 0; b < 256; ++b) out += u16(1) + std::string(1, static_cast<char>(b)) + u32(b);
    return out;
}

// Returns the message of a failed load, or an empty string if the load succeeds. Exceptions of
// other types are not caught and fail the test.
std::string load_error(const std::string& dir, const std::string& name) {
    try {
        fennimar::Tokenizer::load(dir, name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

bool loader_missing(const std::string& error) { return error.find("not implemented yet") != std::string::npos; }

// Begins with the quote that closes the refused value, so it is appended directly after the value.
const char* const kScannerTail = "' (cl100k | o200k | llama3 | qwen | tekken | gpt2)";

// These files pass the parser, as the rows for a tab and for a leading space in AcceptedFiles
// show. The scanner name is refused only afterwards, so a readable vocabulary has to be present
// for the load to get that far.
TEST(EncodingDefinitionLoad, BadScannerAfterTheVocabularyLoaded) {
    TempDir dir;
    dir.write("x.vocab", byte_vocab());
    const struct {
        const char* rule;
        std::string content;
        std::string value;
    } rows[] = {
        {"tab after the name", "scanner=o200k\t\n", "o200k\t"},
        {"space before the name", "scanner= o200k\n", " o200k"},
        {"no scanner line", "id_offset=3\n", ""},
        {"unknown scanner", "scanner=gpt3\n", "gpt3"},
        {"wrong case", "scanner=CL100K\n", "CL100K"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        dir.write("x.enc", row.content);
        const std::string error = load_error(dir.path(), "x");
        // A skip returns from the whole test, not just from this row.
        if (loader_missing(error)) GTEST_SKIP() << "vocabulary loader not built yet: " << error;
        EXPECT_EQ(error, "fennimar: bad scanner in " + dir.file("x.enc") + ": '" + row.value + kScannerTail);
    }
}

TEST(EncodingDefinitionLoad, VocabularyErrorComesBeforeTheScannerError) {
    TempDir dir;
    // Two things are wrong at once, a scanner that does not exist and no x.vocab; the message
    // tells which is looked at first.
    dir.write("x.enc", "scanner=bogus\n");
    const std::string error = load_error(dir.path(), "x");
    if (loader_missing(error)) GTEST_SKIP() << "vocabulary loader not built yet: " << error;
    EXPECT_EQ(error, "fennimar: cannot open vocab file: " + dir.file("x.vocab"));
}

TEST(EncodingDefinitionLoad, BadLineComesBeforeAnyDataFile) {
    TempDir dir;  // no vocabulary file at all
    dir.write("x.enc", "scanner=cl100k\nScanner=qwen\n");
    // If the vocabulary were opened first, the message would be about the missing x.vocab instead
    // of the second line of the definition.
    EXPECT_EQ(load_error(dir.path(), "x"), "fennimar: bad line in " + dir.file("x.enc") + ": Scanner=qwen");
}

// The class tables come from the data directory of the fetched encodings.
std::string shared_data_dir() {
    // The first variable that is set decides, even if it is set to an empty string; the later ones
    // are then not consulted.
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR")) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME")) return std::string(x) + "/fennimar";
    if (const char* h = std::getenv("HOME")) return std::string(h) + "/.local/share/fennimar";
    return "";
}

TEST(EncodingDefinitionLoad, TekkenWithOffsetSetsBothFlags) {
    TempDir dir;
    dir.write("x.vocab", byte_vocab());
    dir.write("x.enc", "# tekken test\r\nscanner=tekken\r\nid_offset=1000\r\n");
    const std::string table = shared_data_dir() + "/uniclass_o200k.bin";
    std::error_code ec;
    // The error code overload does not throw when the table is absent. The result is kept in ec
    // and matters only if the load below fails.
    fs::copy_file(table, dir.file("uniclass_o200k.bin"), ec);
    std::unique_ptr<fennimar::Tokenizer> t;
    try {
        t = fennimar::Tokenizer::load(dir.path(), "x");
    } catch (const std::runtime_error& e) {
        // The order of these checks decides between skip and failure: a missing loader or a table
        // that could not be copied skips, and an error with both in place is a real failure.
        if (loader_missing(e.what())) GTEST_SKIP() << "vocabulary loader not built yet: " << e.what();
        if (ec) GTEST_SKIP() << "no five-class table at " << table << " (run the data fetch): " << e.what();
        FAIL() << e.what();
    }
    // The tekken scanner sets the o200k flag as well as its own, so code that tests scan_o200k
    // alone also sees tekken encodings.
    EXPECT_TRUE(t->scan_o200k);
    EXPECT_TRUE(t->scan_tekken);
    EXPECT_FALSE(t->scan_llama3);
    EXPECT_FALSE(t->scan_qwen);
    EXPECT_FALSE(t->normalize_nfc);
    EXPECT_EQ(t->id_offset, 1000u);
    // The offset counts towards the vocabulary size: 1000 + 256 base tokens.
    EXPECT_EQ(t->n_vocab(), 1256u);
    EXPECT_EQ(t->name, "x");
}

TEST(EncodingDefinitionLoad, DefinitionNamedAfterABuiltinIsNeverRead) {
    TempDir dir;
    // If this file were read, its only line would give the bad-line message, which the first check
    // below rules out.
    dir.write("cl100k_base.enc", "this is not a definition file\n");
    const std::string error = load_error(dir.path(), "cl100k_base");
    // The built-in row wins: the error is about its vocabulary, not the .enc file.
    EXPECT_EQ(error.find("bad line"), std::string::npos) << error;
    // The built-in encoding's vocabulary is called cl100k.vocab, without "_base"; the directory
    // has no such file, so the load must fail on it.
    EXPECT_NE(error.find(dir.path() + "/cl100k.vocab"), std::string::npos) << error;
}

TEST(EncodingDefinitionLoad, CaseDiffersFromBuiltinIsUnknown) {
    TempDir dir;
    const std::string error = load_error(dir.path(), "CL100K_BASE");
    // Searching backwards from position 0 makes this a test for the prefix, so the list of
    // built-in names may grow without breaking it.
    EXPECT_EQ(error.rfind("fennimar: unknown encoding: CL100K_BASE (built-in: ", 0), 0u) << error;
}

}  // namespace
