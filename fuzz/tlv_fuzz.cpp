// TLV records from any buffer size, length and value: a record is built only
// when it fits both the buffer and the 512-byte limit, and is then exact with
// every byte after it zero; a refused record leaves the buffer as it was.
// Buffers and values are heap blocks of their exact size, so that a read or
// write past them is caught.
#include <techsupport/tech_client.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"

namespace {

constexpr unsigned char k_untouched = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ts::fuzz::scratch_dir();  // refusals are logged below the temporary root
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::size_t buf_len = in.u16() % 1024;
    const std::uint16_t type = in.u16();
    // Mostly lengths near the limit; sometimes any 32-bit value.
    const std::uint32_t len = (mode & 1) != 0 ? in.u32() : in.u16() % 640;
    const bool null_buf = (mode & 2) != 0;
    const bool null_value = (mode & 4) != 0;

    // The value holds len bytes as the caller promises, up to a bound: a
    // length beyond it must be refused before anything is read.
    std::string_view given = in.rest();
    std::vector<unsigned char> value(std::min<std::uint32_t>(len, 1024));
    for (std::size_t i = 0; i < value.size() && !given.empty(); ++i)
        value[i] = static_cast<unsigned char>(given[i % given.size()]);
    std::vector<unsigned char> buf(buf_len, k_untouched);

    void *buf_arg = null_buf || buf.empty() ? nullptr : buf.data();
    // An empty value still has an address.
    static const unsigned char k_no_bytes = 0;
    const void *value_arg = null_value ? nullptr : value.empty() ? &k_no_bytes : value.data();
    const int r = tech_ds_make_tlv(buf_arg, buf_len, type, len, value_arg);

    const bool fits = buf_arg != nullptr && value_arg != nullptr &&
                      std::uint64_t{len} + 4 <= TECH_TLV_MAX_SIZE &&
                      std::uint64_t{len} + 4 <= buf_len;
    if (!fits) {
        TS_FUZZ_CHECK(r == -1);
        for (unsigned char b : buf)
            TS_FUZZ_CHECK(b == k_untouched);
        return 0;
    }
    TS_FUZZ_CHECK(r == static_cast<int>(len) + 4);
    std::uint16_t stored_type = 0, stored_len = 0;
    std::memcpy(&stored_type, buf.data(), 2);
    std::memcpy(&stored_len, buf.data() + 2, 2);
    TS_FUZZ_CHECK(stored_type == type);
    TS_FUZZ_CHECK(stored_len == len);
    TS_FUZZ_CHECK(len == 0 || std::memcmp(buf.data() + 4, value.data(), len) == 0);
    for (std::size_t i = 4 + len; i < buf_len; ++i)
        TS_FUZZ_CHECK(buf[i] == 0);
    return 0;
}
