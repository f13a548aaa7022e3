// The watch list's index by descriptor.
//
// Buckets by descriptor hold one node for each entry that the library
// linked, newest first as in the list. A node's entry is handed out only
// while the index is known to match the list, and never read by the index.
// The library's own calls keep it so. Of the changes made by hand, a new
// front of the list is caught by comparing it with the front that the index
// last matched; every other change is for the caller to follow with a full
// walk, which rebuilds the index from what it meets. Entries linked by hand
// behind a library entry with the same descriptor never matter (a walk finds
// the library's first); one in front of it marks its node, and searches for
// that descriptor walk.
#include "watch/watch_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/list.h"

namespace ts::watch {
namespace {

constexpr int k_bucket_bits = 13;
// Room for every entry the library lets in, at a load below 0.62.
constexpr std::size_t k_buckets = std::size_t{1} << k_bucket_bits;
constexpr int k_nodes = FS_INOTIFY_LIST_MAX;

struct index_node {
    fs_inotify_t *entry;  // linked by the library; handed out only while the index is clean
    int wd;               // the entry's wd when it was linked: the node's bucket
    int next;             // following node of the bucket (1-based), 0 at the end
    unsigned order;       // place in the list at the last rebuild, newest lowest
    bool seen;            // met by the rebuild under way
    bool shadowed;        // an entry of the caller's with this wd lies in front of it
};

struct index_table {
    int bucket[k_buckets];         // first node of each bucket (1-based), 0 when empty
    index_node node[k_nodes + 1];  // node[0] is never used, so that 0 means none
    int spare;                     // nodes given back, chained through next
    int used;                      // nodes handed out from the top so far
    list_head *front;              // inotify_head.next when the index last matched the list
    bool front_is_own;             // that front is an entry the caller linked
    bool stale;                    // the list may have changed by hand: rebuild first
    bool off;                      // out of nodes: every search walks until a reset
    unsigned visits;               // entries met so far by the rebuild under way
};

// Taken on the first reset and kept for the life of the process, like the
// list itself.
index_table *g_index = nullptr;

index_table *usable_index() noexcept
{
    return g_index != nullptr && !g_index->off ? g_index : nullptr;
}

std::size_t bucket_of(int wd) noexcept
{
    // Fibonacci hashing: the kernel's descriptors count up from 1, a
    // caller's may be any number.
    return (static_cast<std::uint32_t>(wd) * UINT32_C(2654435769)) >> (32 - k_bucket_bits);
}

int take_node(index_table &ix) noexcept
{
    if (ix.spare != 0) {
        int n = ix.spare;
        ix.spare = ix.node[n].next;
        return n;
    }
    return ix.used < k_nodes ? ++ix.used : 0;
}

void give_back(index_table &ix, int n) noexcept
{
    ix.node[n].next = ix.spare;
    ix.spare = n;
}

// Links node n into the chain *head..*tail by its order. A bucket's old
// chain is nearly always in order already, so nodes mostly go to the end.
void insert_in_order(index_table &ix, int *head, int *tail, int n) noexcept
{
    index_node &node = ix.node[n];
    if (*tail == 0 || ix.node[*tail].order < node.order) {
        node.next = 0;
        (*tail == 0 ? *head : ix.node[*tail].next) = n;
        *tail = n;
        return;
    }
    int *link = head;
    while (ix.node[*link].order < node.order)
        link = &ix.node[*link].next;
    node.next = *link;
    *link = n;
}

void rebuild_from_list() noexcept
{
    watch_index_rebuild rebuild;
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next)
        rebuild.visit(TS_LIST_ENTRY(node, fs_inotify_t, list));
}

}  // namespace

void watch_index_reset() noexcept
{
    if (g_index == nullptr)
        g_index = static_cast<index_table *>(std::calloc(1, sizeof(index_table)));
    else
        std::memset(g_index, 0, sizeof *g_index);
    if (g_index != nullptr)
        g_index->front = inotify_head.next;
}

void watch_index_linked(fs_inotify_t *entry) noexcept
{
    index_table *ix = usable_index();
    if (ix == nullptr)
        return;
    // The entry went in front of the old front. When that is not the front
    // the index matched, the list was changed by hand meanwhile; when it is
    // one of the caller's, searches walked while it stood there, and the
    // index must look at the list again before it answers.
    if (ix->front_is_own || entry->list.next != ix->front)
        ix->stale = true;
    int n = take_node(*ix);
    if (n == 0) {
        // Only entries that the caller linked and the library removed can
        // leave more library entries than places; the walk still answers.
        ix->off = true;
        return;
    }
    std::size_t b = bucket_of(entry->wd);
    ix->node[n] = index_node{entry, entry->wd, ix->bucket[b], 0, false, false};
    ix->bucket[b] = n;
    if (!ix->stale)
        ix->front = &entry->list;
}

fs_inotify_t *watch_index_find(int wd) noexcept
{
    index_table *ix = usable_index();
    if (ix == nullptr)
        return nullptr;
    if (ix->stale || inotify_head.next != ix->front)
        rebuild_from_list();
    // Behind a front of the caller's, entries could have been linked by hand
    // without moving the front again.
    if (ix->front_is_own)
        return nullptr;
    for (int n = ix->bucket[bucket_of(wd)]; n != 0; n = ix->node[n].next) {
        const index_node &node = ix->node[n];
        if (node.wd == wd)
            return node.shadowed ? nullptr : node.entry;
    }
    return nullptr;
}

watch_index_rebuild::watch_index_rebuild() noexcept
{
    index_table *ix = usable_index();
    if (ix == nullptr)
        return;
    for (int n = 1; n <= ix->used; ++n) {
        ix->node[n].seen = false;
        ix->node[n].shadowed = false;
    }
    ix->visits = 0;
    ix->front_is_own = false;
}

void watch_index_rebuild::visit(const fs_inotify_t *entry) noexcept
{
    index_table *ix = usable_index();
    if (ix == nullptr)
        return;
    std::size_t b = bucket_of(entry->wd);
    index_node *its_node = nullptr;
    bool library_entry_in_front = false;
    for (int n = ix->bucket[b]; n != 0; n = ix->node[n].next) {
        index_node &node = ix->node[n];
        if (node.wd != entry->wd)
            continue;
        if (node.entry == entry)
            its_node = &node;
        else if (node.seen)
            library_entry_in_front = true;
    }
    if (ix->visits++ == 0)
        ix->front_is_own = its_node == nullptr;
    if (its_node != nullptr) {
        its_node->seen = true;
        its_node->order = ix->visits;
        return;
    }
    if (library_entry_in_front)
        return;
    // The caller's entry comes before every library entry with its wd: a
    // walk for that wd ends on it.
    for (int n = ix->bucket[b]; n != 0; n = ix->node[n].next) {
        if (ix->node[n].wd == entry->wd)
            ix->node[n].shadowed = true;
    }
}

watch_index_rebuild::~watch_index_rebuild()
{
    index_table *ix = usable_index();
    if (ix == nullptr)
        return;
    for (std::size_t b = 0; b < k_buckets; ++b) {
        int head = 0;
        int tail = 0;
        for (int n = ix->bucket[b], next = 0; n != 0; n = next) {
            next = ix->node[n].next;
            if (ix->node[n].seen)
                insert_in_order(*ix, &head, &tail, n);
            else
                give_back(*ix, n);
        }
        ix->bucket[b] = head;
    }
    ix->front = inotify_head.next;
    ix->stale = false;
}

}  // namespace ts::watch
