// The C++ side of a module built against an installed or unpacked tree: the
// public headers in a C++17 translation unit, a refused oversized record and
// a read watch on the stand-in loop. It needs no running service.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The dump-file registration type: any type travels the same way.
constexpr std::uint16_t k_record_type = 1;

int g_read_byte = -1;

extern "C" int on_readable(kx_thread *thread)
{
    unsigned char byte = 0;
    if (::read(thread->u.fd, &byte, 1) == 1)
        g_read_byte = byte;
    return 0;
}

bool check_records()
{
    std::array<unsigned char, TECH_TLV_MAX_SIZE> record{};
    std::array<unsigned char, TECH_TLV_MAX_SIZE> value{};
    value.fill('x');
    const int largest = tech_ds_make_tlv(record.data(), record.size(), k_record_type,
                                         TECH_TLV_MAX_SIZE - 4, value.data());
    record.fill(0xa5);
    const int oversized = tech_ds_make_tlv(record.data(), record.size(), k_record_type,
                                           TECH_TLV_MAX_SIZE - 3, value.data());
    if (largest != TECH_TLV_MAX_SIZE || oversized != -1 || record[0] != 0xa5) {
        std::fprintf(stderr, "records: largest %d, oversized %d, first byte %u\n", largest,
                     oversized, record[0]);
        return false;
    }
    return true;
}

bool check_read_watch()
{
    std::array<int, 2> pipe_fds{};
    if (::pipe(pipe_fds.data()) != 0)
        return false;
    kx_thread_master *master = kx_thread_master_create();
    kx_thread task{};
    const unsigned char byte = 0x5a;
    const bool ok = master != nullptr &&
                    kx_thread_insert_read(master, &task, on_readable, nullptr, pipe_fds[0], 0) >= 0 &&
                    ::write(pipe_fds[1], &byte, 1) == 1 && kx_thread_run_once(master, 1000) == 1 &&
                    g_read_byte == byte;
    kx_thread_master_free(master);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (!ok)
        std::fprintf(stderr, "read watch: handler read %d\n", g_read_byte);
    return ok;
}

}  // namespace

int main()
{
    if (!check_records() || !check_read_watch())
        return 1;
    std::puts("C++ consumer: records and read watch work");
    return 0;
}
