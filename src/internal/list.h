// Operations on the intrusive list_head of the public headers.
#pragma once

#include <techsupport/list_head.h>

#include <cstddef>

namespace ts {

// An empty list: the head points to itself.
inline void INIT_LIST_HEAD(list_head *head) noexcept
{
    head->next = head;
    head->prev = head;
}

inline void list_link_between(list_head *entry, list_head *prev, list_head *next) noexcept
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// Links entry directly after head (at the front).
inline void list_add(list_head *entry, list_head *head) noexcept
{
    list_link_between(entry, head, head->next);
}

// Links entry directly before head (at the tail).
inline void list_add_tail(list_head *entry, list_head *head) noexcept
{
    list_link_between(entry, head->prev, head);
}

// Unlinks entry; its own links are left dangling.
inline void list_del(list_head *entry) noexcept
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    entry->next = nullptr;
    entry->prev = nullptr;
}

// Unlinks entry and makes it an empty list of its own.
inline void list_del_init(list_head *entry) noexcept
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    INIT_LIST_HEAD(entry);
}

inline bool list_empty(const list_head *head) noexcept
{
    return head->next == head;
}

// The record of type T whose list_head member (at offset) is node.
template <typename T>
T *list_entry(list_head *node, std::size_t offset) noexcept
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - offset);
}

}  // namespace ts

// The record that embeds node as its member `member`; a macro, since
// offsetof needs the member's name.
#define TS_LIST_ENTRY(node, type, member) ts::list_entry<type>((node), offsetof(type, member))
