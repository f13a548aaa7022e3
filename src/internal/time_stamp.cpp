#include "internal/time_stamp.h"

#include <cstdio>

namespace ts {

bool time_stamp(std::time_t t, char (&out)[k_time_stamp_len + 1]) noexcept
{
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
        out[0] = '\0';
        return false;
    }
    // The same fields and widths as ctime(3): "%.3s%3d %.2d:%.2d:%.2d ".
    std::snprintf(out, sizeof out, "%.3s%3d %.2d:%.2d:%.2d ", months[local.tm_mon],
                  local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100,
                  local.tm_sec % 100);
    return true;
}

}  // namespace ts
