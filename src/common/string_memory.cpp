// The string and memory routines that the library offers to the programs
// that link it; NULL is a value they accept.
#include <techsupport/tech_client.h>

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

void *tech_ds_malloc(size_t size)
{
    return std::calloc(1, size);
}

void tech_ds_free(void *ptr)
{
    std::free(ptr);
}

int tech_ds_strcmp(const char *s1, const char *s2)
{
    if (s1 == nullptr)
        return s2 == nullptr ? 0 : -1;
    if (s2 == nullptr)
        return 1;
    return std::strcmp(s1, s2);
}

int tech_ds_strlen(const char *s)
{
    if (s == nullptr)
        return 0;
    std::size_t len = std::strlen(s);
    // The result is a signed count; a text longer than that reports the most it can.
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

}  // extern "C"
