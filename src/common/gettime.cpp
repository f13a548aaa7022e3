// The local time as "_" and 14 digits, the stamp of detail dump file names.
#include <techsupport/tech_client.h>

#include <cstring>
#include <ctime>

#include "common/debug_log.h"

namespace ts::common {
namespace {

// "_" + 14 digits + NUL. A shorter buffer is refused rather than given a cut
// stamp, which would make a file name that sorts and reads wrongly.
constexpr int k_stamp_size = 16;

}  // namespace
}  // namespace ts::common

extern "C" {

char *tech_ds_gettime(char *time_buf, int time_len)
{
    if (time_buf == nullptr || time_len < ts::common::k_stamp_size)
        return nullptr;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Room for 14 digits only: a year past 9999 is a failure, not a longer stamp.
    char digits[ts::common::k_stamp_size - 1];
    std::size_t n = 0;
    if (::localtime_r(&now, &local) == nullptr ||
        (n = std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local)) == 0) {
        ts::common::log_failed_in(__func__, __LINE__);
        return nullptr;
    }
    std::memset(time_buf, 0, static_cast<std::size_t>(time_len));
    time_buf[0] = '_';
    std::memcpy(time_buf + 1, digits, n);
    return time_buf;
}

}  // extern "C"
