// A singly linked list of pointers. Appending walks to the tail on purpose:
// the lists are short (file-system types) and the node layout is part of the
// ABI, so there is no tail pointer to keep.
#include "mount/mount_internal.h"

#include <cstdlib>

namespace ts::mount {

bool llist_append(llist_t **list_head, void *data) noexcept
{
    if (list_head == nullptr)
        return false;
    auto *node = static_cast<llist_t *>(xmalloc(sizeof(llist_t)));
    if (node == nullptr)
        return false;
    node->data = static_cast<char *>(data);
    node->link = nullptr;
    llist_t **slot = list_head;
    while (*slot != nullptr)
        slot = &(*slot)->link;
    *slot = node;
    return true;
}

}  // namespace ts::mount

extern "C" {

void llist_add_to_end(llist_t **list_head, void *data)
{
    (void)ts::mount::llist_append(list_head, data);
}

void *llist_pop(llist_t **head)
{
    if (head == nullptr || *head == nullptr)
        return nullptr;
    llist_t *first = *head;
    void *data = first->data;
    *head = first->link;
    std::free(first);
    return data;
}

void llist_free(llist_t *elm, void (*freeit)(void *data))
{
    while (elm != nullptr) {
        void *data = llist_pop(&elm);
        if (freeit != nullptr)
            freeit(data);
    }
}

}  // extern "C"
