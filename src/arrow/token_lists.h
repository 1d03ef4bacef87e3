#pragma once
// Token ids of many texts as one Arrow list array, and its export through
// the C data interface. The exported structs share the ids with the
// TokenLists they come from (no copy); each export holds a reference, so the
// ids live until the last consumer has released its array, whatever happens
// to the object that made them.

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/arrow_c_abi.h"

namespace fennimar {

struct TokenLists {
    std::vector<uint32_t> ids;      // every row's ids, back to back
    std::vector<int64_t> offsets;   // row i is ids[offsets[i], offsets[i + 1])
    std::vector<uint8_t> validity;  // one bit per row (least significant first); empty when no row is null
    int64_t null_count = 0;

    int64_t rows() const { return static_cast<int64_t>(offsets.size()) - 1; }
    // Whether the rows fit 32-bit list offsets.
    bool fits_list() const { return ids.size() <= static_cast<uint64_t>(INT32_MAX); }
};

struct ListLayout {
    bool large = false;       // large_list (64-bit offsets) instead of list
    bool signed_ids = false;  // int32 values instead of uint32
};

// The layout a request asks for, if this export can give it: "+l" or "+L"
// with an "I" or "i" child. A request for 32-bit offsets that the rows do
// not fit, or for anything else, gives false (the interface lets a producer
// answer with its own layout then).
bool requested_layout(const ArrowSchema& request, const TokenLists& lists, ListLayout& out);

// The layout used when nothing is requested: list unless the ids need
// 64-bit offsets.
inline ListLayout default_layout(const TokenLists& lists, bool signed_ids) {
    return ListLayout{!lists.fits_list(), signed_ids};
}

// Fills `schema` and `array` (both owned by the caller afterwards, each to be
// released once) with a list array over `lists`. The ids are shared; a list
// export makes its own 32-bit copy of the offsets (4 bytes a row).
void export_token_lists(const std::shared_ptr<const TokenLists>& lists, ListLayout layout, ArrowSchema* schema,
                        ArrowArray* array);

}  // namespace fennimar
