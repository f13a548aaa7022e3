// Allocation that says so on standard error when memory runs out. The
// process goes on: the caller gets the allocator's result and decides.
#include <techsupport/fsui.h>

#include <cstdio>
#include <cstdlib>

namespace ts::mount {
namespace {

void report_exhausted(const char *what) noexcept
{
    std::fprintf(stderr, "%s: \n", what);
}

}  // namespace
}  // namespace ts::mount

extern "C" {

void *xmalloc(size_t size)
{
    void *block = std::malloc(size);
    if (block == nullptr && size != 0)
        ts::mount::report_exhausted("malloc : memory exhausted");
    return block;
}

void *xrealloc(void *ptr, size_t size)
{
    void *block = std::realloc(ptr, size);
    if (block == nullptr && size != 0)
        ts::mount::report_exhausted("realloc : memory exhausted");
    return block;
}

}  // extern "C"
