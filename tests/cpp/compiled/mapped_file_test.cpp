// MappedFile: every byte of the file, whatever its size; files of 2 MiB or
// more start on a 2 MiB boundary (so that the kernel may map them with huge
// pages); the private mapping of a part still reads the file's bytes and
// writes none of them back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "compiled/mapped_file.h"

namespace {

namespace fs = std::filesystem;

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

TEST(MappedFile, EveryByteAtAnySizeAndLargeFilesOnAHugePageBoundary) {
    const fs::path dir = fs::temp_directory_path() / ("fennimar-mapped-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const size_t huge = size_t{2} << 20;
    for (const size_t n : {size_t{1}, size_t{4097}, huge - 1, huge, 5 * huge + 123}) {
        SCOPED_TRACE(n);
        const std::string bytes = patterned(n);
        const fs::path path = dir / "file.bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
        const auto file = fennimar::MappedFile::open(path.string());
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->size(), n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), n), bytes);
#if defined(__linux__)
        if (n >= huge) EXPECT_EQ(reinterpret_cast<uintptr_t>(file->data()) % huge, 0u);
#endif
        if (n >= 8192) {
            const auto part = file->map_private(4096, 4096);
            ASSERT_NE(part, nullptr);
            auto* p = static_cast<char*>(part.get());
            EXPECT_EQ(std::string(p, 4096), bytes.substr(4096, 4096));
            p[0] = static_cast<char>(~p[0]);  // this process's copy only
            EXPECT_EQ(file->data()[4096], static_cast<uint8_t>(bytes[4096]));
        }
    }
    fs::remove_all(dir);
}

}  // namespace
