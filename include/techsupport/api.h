/* Shared declaration helpers of the techsupport public headers.
 *
 * TECHSUPPORT_API marks a name that a shared library of this package exports;
 * everything else in the libraries is hidden. TECHSUPPORT_PRINTF lets the
 * compiler check the arguments of printf-style entry points. */
#ifndef TECHSUPPORT_API_H
#define TECHSUPPORT_API_H

#if defined(__GNUC__) || defined(__clang__)
#define TECHSUPPORT_API __attribute__((visibility("default")))
#define TECHSUPPORT_PRINTF(fmt_index, first_arg) \
    __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TECHSUPPORT_API
#define TECHSUPPORT_PRINTF(fmt_index, first_arg)
#endif

#ifdef __cplusplus
#define TECHSUPPORT_BEGIN_DECLS extern "C" {
#define TECHSUPPORT_END_DECLS }
#else
#define TECHSUPPORT_BEGIN_DECLS
#define TECHSUPPORT_END_DECLS
#endif

#endif /* TECHSUPPORT_API_H */
