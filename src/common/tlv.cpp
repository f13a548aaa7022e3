// Type-length-value records, the unit of the dump-file registration socket.
#include <techsupport/tech_client.h>

#include <cstring>

#include "common/debug_log.h"

namespace ts::common {
namespace {

constexpr std::size_t k_header_size = 4;  // type and len, 16 bits each

}  // namespace
}  // namespace ts::common

extern "C" {

int tech_ds_make_tlv(void *buf, size_t buf_len, uint16_t type, uint32_t len, const void *value)
{
    if (buf == nullptr || value == nullptr) {
        ts::common::log_failed_in(__func__, __LINE__);
        return -1;
    }
    // Compared so that no sum can wrap: len + 4 must fit both buf and a record.
    if (len > TECH_TLV_MAX_SIZE - ts::common::k_header_size ||
        buf_len < ts::common::k_header_size || len > buf_len - ts::common::k_header_size) {
        ts::common::log_failed_in(__func__, __LINE__);
        return -1;
    }
    auto *record = static_cast<unsigned char *>(buf);
    std::memset(record, 0, buf_len);
    const uint16_t value_len = static_cast<uint16_t>(len);
    // The buffer need not be aligned for tech_msg_t.
    std::memcpy(record + offsetof(tech_msg_t, type), &type, sizeof type);
    std::memcpy(record + offsetof(tech_msg_t, len), &value_len, sizeof value_len);
    std::memcpy(record + offsetof(tech_msg_t, data), value, len);
    return static_cast<int>(ts::common::k_header_size + len);
}

}  // extern "C"
