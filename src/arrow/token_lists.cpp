#include "arrow/token_lists.h"

#include <string>

namespace fennimar {
namespace {

// What one exported schema owns: its format and name strings and its child.
struct SchemaPrivate {
    std::string format, name;
    ArrowSchema child{};
    ArrowSchema* children[1] = {&child};
};

// The release callback of an exported schema or array (P: what it owns):
// releases the children a consumer did not move out, then itself.
template <class T, class P>
void release_exported(T* x) {
    for (int64_t k = 0; k < x->n_children; ++k)
        if (x->children[k]->release != nullptr) x->children[k]->release(x->children[k]);
    delete static_cast<P*>(x->private_data);
    x->release = nullptr;
}

void fill_schema(ArrowSchema* out, SchemaPrivate* own, int64_t flags, int64_t n_children) {
    out->format = own->format.c_str();
    out->name = own->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = n_children;
    out->children = n_children ? own->children : nullptr;
    out->dictionary = nullptr;
    out->release = release_exported<ArrowSchema, SchemaPrivate>;
    out->private_data = own;
}

// What one exported array owns: a reference to the ids and its buffer list
// (and, for the list, its child). A consumer may move the child out and
// release it on its own, so the child holds a reference of its own.
struct ArrayPrivate {
    std::shared_ptr<const TokenLists> lists;
    std::vector<int32_t> narrow_offsets;  // a list's offsets (a large list shares the 64-bit ones)
    const void* buffers[2] = {nullptr, nullptr};
    ArrowArray child{};
    ArrowArray* children[1] = {&child};
};


void fill_array(ArrowArray* out, ArrayPrivate* own, int64_t length, int64_t null_count, int64_t n_children) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = 2;
    out->n_children = n_children;
    out->buffers = own->buffers;
    out->children = n_children ? own->children : nullptr;
    out->dictionary = nullptr;
    out->release = release_exported<ArrowArray, ArrayPrivate>;
    out->private_data = own;
}

}  // namespace

bool requested_layout(const ArrowSchema& request, const TokenLists& lists, ListLayout& out) {
    if (request.format == nullptr || request.n_children != 1 || request.children == nullptr ||
        request.children[0] == nullptr || request.children[0]->format == nullptr)
        return false;
    const std::string list = request.format, item = request.children[0]->format;
    if ((list != "+l" && list != "+L") || (item != "I" && item != "i")) return false;
    if (list == "+l" && !lists.fits_list()) return false;
    out = ListLayout{list == "+L", item == "i"};
    return true;
}

void export_token_lists(const std::shared_ptr<const TokenLists>& lists, ListLayout layout, ArrowSchema* schema,
                        ArrowArray* array) {
    auto* schema_own = new SchemaPrivate;
    schema_own->format = layout.large ? "+L" : "+l";
    auto* item_own = new SchemaPrivate;
    item_own->format = layout.signed_ids ? "i" : "I";
    item_own->name = "item";
    // Nullable like every field pyarrow makes, so that the type equals list<uint32>.
    fill_schema(&schema_own->child, item_own, ARROW_FLAG_NULLABLE, 0);
    fill_schema(schema, schema_own, ARROW_FLAG_NULLABLE, 1);

    auto* list_own = new ArrayPrivate;
    list_own->lists = lists;
    list_own->buffers[0] = lists->null_count ? lists->validity.data() : nullptr;
    if (layout.large) {
        list_own->buffers[1] = lists->offsets.data();
    } else {
        list_own->narrow_offsets.assign(lists->offsets.begin(), lists->offsets.end());
        list_own->buffers[1] = list_own->narrow_offsets.data();
    }
    auto* values_own = new ArrayPrivate;
    values_own->lists = lists;
    values_own->buffers[1] = lists->ids.data();
    fill_array(&list_own->child, values_own, static_cast<int64_t>(lists->ids.size()), 0, 0);
    fill_array(array, list_own, lists->rows(), lists->null_count, 1);
}

}  // namespace fennimar
