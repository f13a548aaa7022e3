/* The intrusive list node that the public records of this package embed
 * (pending dump files, the watch list). The list operations are internal to
 * the library; callers treat the node as opaque links. */
#ifndef TECHSUPPORT_LIST_HEAD_H
#define TECHSUPPORT_LIST_HEAD_H

/* Circular and doubly linked: an empty list is a head that points to itself. */
struct list_head {
    struct list_head *next; /* following entry, or the head */
    struct list_head *prev; /* preceding entry, or the head */
};

#endif /* TECHSUPPORT_LIST_HEAD_H */
