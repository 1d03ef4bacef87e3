#pragma once
// The compiled file "<encoding>@<release>-f<format>-<bits>.fmc" (named by
// compiled_file_suffix(), so that builds sharing a data directory keep their
// own files): every table of a loaded encoding, laid
// out so that a tokenizer can use it in place from a read-only memory map.
// It is written beside the data files it was made from, which stay the
// source of truth: a compiled file that does not match them is rebuilt.
//
// Layout (all integers little-endian; offsets from the start of the file):
//
//   0  magic       8 bytes  "FNMRCMP\n"
//   8  checksum    u64      XXH64 (seed 0) of bytes 16 .. end of file
//  16  byte order  u32      0x0A0B0C0D, written in the writer's byte order
//  20  version     u32      kFormatVersion
//  24  build       32 bytes this build's ABI string (build_abi()), NUL-padded
//  56  file size   u64      the whole file, header included
//  64  digest      u64      tables_digest: the tables without the memo and
//                           the source records (see tables_digest_of)
//  72  sections    u32      number of section entries
//  76  reserved    u32      0
//  80  entries     24 bytes each: u32 id, u32 element size, u64 offset,
//                           u64 size in bytes
//
// Sections start on 64-byte boundaries (the memo on a 64 KiB one) and hold arrays of fixed-width
// integers (element size 1, 2, 4 or 8) or a few small records (below). The
// reader checks every entry, every size and every index stored in a table
// once, at load, so that no table can send a later read out of bounds. What
// is too costly to prove at load (that a lookup of the piece index answers a
// prefix of the bytes it was given) nothing relies on: the piece encoders
// never keep a token that reaches past its piece, so the tokens of a text
// always spell exactly its length, which offsets, chunks and truncation walk.
//
// Records: kName is the encoding name's bytes. kSources is u32 count, then
// per data file u32 name length, the name (relative to the data directory),
// u8 present, u64 size, i64 mtime in nanoseconds, u64 inode, i64 ctime in
// nanoseconds and its 32-byte SHA-256.
// kSpecials is u32 count, then per token u32 id, u32 length and the text.
// kScalars is an array of u32 indexed by Scalar. kPieceCacheSeed is empty or
// holds the PieceCache::kSlots entries of the piece caches' seed, 32 bytes
// each as in bpe/piece_cache.h (read as 64-bit words).

#include <cstddef>
#include <cstdint>
#include <string>

namespace fennimar::compiled {

constexpr char kMagic[8] = {'F', 'N', 'M', 'R', 'C', 'M', 'P', '\n'};
constexpr uint32_t kByteOrderMarker = 0x0A0B0C0D;
// Raise whenever the layout or the meaning of a table changes.
constexpr uint32_t kFormatVersion = 6;
constexpr size_t kHeaderSize = 80;
constexpr size_t kEntrySize = 24;
constexpr size_t kAlignment = 64;
constexpr size_t kMemoAlignment = 65536;  // a multiple of every page size in use
constexpr size_t kBuildAbiSize = 32;
constexpr uint32_t kMaxSections = 64;

// The identity of the code that reads the tables: the format version alone
// does not cover a change of the tables' construction in another release.
std::string build_abi();

enum Section : uint32_t {
    kName = 1,
    kSources,
    kScalars,
    kSpecials,
    kTokenBytes,
    kTokenOffsets,
    kTokenLengths,
    kNodeRank,
    kRootChild,
    kTwoByteNode,
    kTwoByteRank,
    kUnitEdges,
    kOddTail,
    kThreeByteGoesOn,
    kThreeByteRank,
    kLowestTwin,
    kPrefixRank,
    kSplitTable,
    kPairTable,
    kPieceOnly,
    kPairFilter,
    kPairMemo,
    kGuardFirstTwo,
    kGuardGroupStart,
    kGuardGrouped,
    kGuardTokens,
    kLoopPairs,
    kClassBitmap,
    kClassRanges,
    kNfcQcBitmap,
    kNfcQcHighFirst,
    kNfcQcHighLast,
    kNfcCccKeys,
    kNfcCccValues,
    kNfcDecompKeys,
    kNfcDecompOffsets,
    kNfcDecompValues,
    kNfcCompKeys,
    kNfcCompValues,
    kPieceCacheSeed,
    kSectionEnd
};

enum Scalar : uint32_t {
    kBaseCount,
    kIdOffset,
    kScanner,        // ScannerKind
    kNormalizeNfc,   // 0 or 1
    kUnitEdgeMask,
    kUnitEdgeShift,
    kOddTailMask,
    kTopRankInUnits,
    kTopRankChild,
    kTopRankParent,
    kTopRankByte,
    kPairTableMask,
    kWideRanks,
    kPairFilterShift,
    kLoopPairsMask,
    kScalarCount
};

}  // namespace fennimar::compiled
