#include "internal/time_stamp.h"

#include <cstring>

namespace ts {
namespace {

// Two decimal digits of a field that localtime keeps below 100.
char *put_two(char *at, int value, char lead) noexcept
{
    unsigned v = static_cast<unsigned>(value) % 100u;
    at[0] = v < 10 ? lead : static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
    return at + 2;
}

}  // namespace

bool time_stamp(std::time_t t, char (&out)[k_time_stamp_len + 1]) noexcept
{
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
        out[0] = '\0';
        return false;
    }
    // The fields and widths of ctime(3) from its fifth character: the day
    // space-padded to two places, the clock zero-padded, a trailing space.
    char *at = out;
    std::memcpy(at, months[local.tm_mon], 3);
    at += 3;
    *at++ = ' ';
    at = put_two(at, local.tm_mday, ' ');
    *at++ = ' ';
    at = put_two(at, local.tm_hour, '0');
    *at++ = ':';
    at = put_two(at, local.tm_min, '0');
    *at++ = ':';
    at = put_two(at, local.tm_sec, '0');
    *at++ = ' ';
    *at = '\0';
    return true;
}

}  // namespace ts
