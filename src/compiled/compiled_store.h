#pragma once
// Where compiled files live and when they are used, rebuilt and written.
//
// "<data_dir>/<encoding>.fmc" is used when its header, checksum and tables
// check out, it was made for `encoding`, and the data files it records are
// unchanged (same size and modification time, or else the same SHA-256).
// Otherwise the tokenizer is built from the data files and the compiled file
// written atomically (a temporary file, fsync, rename): processes racing to
// write it each rename a complete file of their own. A data directory that
// cannot be written is no error; the tokenizer built in memory is used.

#include <memory>
#include <string>
#include <vector>

#include "compiled/compiled_image.h"
#include "core/tokenizer.h"

namespace fennimar {

std::string compiled_path(const std::string& data_dir, const std::string& encoding);

// The record of data files `names` (relative to data_dir) as they are now.
std::vector<SourceRecord> describe_sources(const std::string& data_dir, const std::vector<std::string>& names);

// Empty when every recorded data file is unchanged; else what changed.
std::string changed_source(const std::string& data_dir, const std::vector<SourceRecord>& recorded);

// Writes data[0..size) to path through a temporary file in the same
// directory. Returns false (leaving nothing behind) when it cannot.
bool write_file_atomically(const std::string& path, const void* data, size_t size);

// Tokenizer::open for a name that is safe to join into a path.
std::unique_ptr<Tokenizer> open_compiled_or_build(const std::string& data_dir, const std::string& encoding);

}  // namespace fennimar
