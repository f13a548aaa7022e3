/*
 * Zero-filled allocation through calloc, and its release through free.
 */
#include <techsupport/tech_client.h>

#include <cstdlib>

extern "C" void *tech_ds_malloc(size_t size)
{
    return std::calloc(1, size);
}

extern "C" void tech_ds_free(void *ptr)
{
    std::free(ptr);
}
