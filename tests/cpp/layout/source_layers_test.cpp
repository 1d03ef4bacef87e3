// The layers of src/: each folder may include only the folders below it, so
// that a building block never depends on what is built from it. Read from
// the #include lines of every file under src/; the C++ twin of
// tests/python/package/test_package_layout.py.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Which folders each folder of src/ may include besides itself. vocab and
// bpe are one layer: the vocabulary owns the merge tables, and the piece
// encoders read the vocabulary.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"unicode", {"base"}},
    {"vocab", {"base", "unicode", "bpe"}},
    {"bpe", {"base", "unicode", "vocab"}},
    {"scan", {"base", "unicode", "vocab", "bpe"}},
    {"core", {"base", "unicode", "vocab", "bpe", "scan"}},
    {"compiled", {"base", "unicode", "vocab", "bpe", "scan", "core"}},
    {"encode", {"base", "unicode", "vocab", "bpe", "scan", "core"}},
    {"chat", {"base", "unicode", "vocab", "bpe", "scan", "core", "encode"}},
    {"arrow", {"base", "unicode", "vocab", "bpe", "scan", "core", "encode"}},
    {"python", {"base", "unicode", "vocab", "bpe", "scan", "core", "compiled", "encode", "chat", "arrow"}},
};

// Empty when `folder` may include `included` (a path as written in the
// #include line), otherwise what is wrong.
std::string layer_violation(const std::string& folder, const std::string& included) {
    const auto slash = included.find('/');
    if (slash == std::string::npos) return "";  // a file of the same folder
    const std::string target = included.substr(0, slash);
    if (target == folder) return "";
    const auto rules = kMayInclude.find(folder);
    if (rules == kMayInclude.end()) return "folder src/" + folder + " has no row in the layer table";
    if (!kMayInclude.count(target)) return "\"" + included + "\" names no folder of src/";
    if (!rules->second.count(target)) return "src/" + folder + " may not include \"" + included + "\"";
    return "";
}

fs::path source_root() {
    const char* env = std::getenv("FENNIMAR_SOURCE_DIR");
    return fs::path(env != nullptr ? env : FENNIMAR_SOURCE_DIR) / "src";
}

TEST(SourceLayers, TheCheckRefusesUpwardIncludes) {
    struct Row {
        const char* folder;
        const char* included;
        bool allowed;
    };
    const Row rows[] = {
        {"vocab", "base/table.h", true},
        {"vocab", "bpe/merge_tables.h", true},
        {"vocab", "core/tokenizer.h", false},
        {"bpe", "core/tokenizer.h", false},
        {"core", "compiled/compiled_store.h", false},
        {"base", "unicode/utf8.h", false},
        {"compiled", "core/tokenizer.h", true},
        {"encode", "compiled/compiled_store.h", false},
        {"python", "compiled/compiled_store.h", true},
        {"scan", "piece_loop.h", true},
        {"scan", "nowhere/x.h", false},
        {"arrow", "encode/item_workers.h", true},
        {"encode", "arrow/text_column.h", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(layer_violation(row.folder, row.included).empty(), row.allowed)
            << row.folder << " -> " << row.included;
}

TEST(SourceLayers, EveryIncludeOfSrcKeepsItsLayer) {
    const fs::path root = source_root();
    ASSERT_TRUE(fs::is_directory(root)) << root;
    const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> problems;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        ++files;
        const std::string folder = fs::relative(entry.path(), root).begin()->string();
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            const std::string problem = layer_violation(folder, m[1].str());
            if (!problem.empty())
                problems.push_back(fs::relative(entry.path(), root.parent_path()).string() + ":" +
                                   std::to_string(number) + ": " + problem);
        }
    }
    EXPECT_GT(files, 50u);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
