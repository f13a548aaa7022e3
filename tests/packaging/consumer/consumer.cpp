// The C++ side of a module built against an installed or unpacked tree: the
// public headers in a C++17 translation unit, a refused oversized record and
// a read watch on the stand-in loop, which need no service. Given a NAME, it
// then registers under it with the service running below $TMPDIR, declares
// the basic event, answers the first one it gets and exits 0; it gives up
// after a minute.
//
// The stand-in loop's calls come from the stand-ins' own header, which
// brings the library's event-loop interface with it.
//
//   consumer_cxx [NAME]
#include <kxplatform/kx_thread.h>
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// How long the module waits for the service to send it a basic event.
constexpr std::chrono::seconds k_wait_for_event{60};

// The dump-file registration type: any type travels the same way.
constexpr std::uint16_t k_record_type = 1;

int g_read_byte = -1;
bool g_answered = false;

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
    const bool ok =
        master != nullptr &&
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

extern "C" int on_tech_event(TECH_EVENT event, void *)
{
    if (event == TECH_E_BASIC) {
        tech_module_msg_output("C++ consumer (pid %d) answers the basic event\r\n",
                               static_cast<int>(::getpid()));
        g_answered = true;
    }
    tech_module_msg_deal_completion();
    return 0;
}

bool answer_one_collection(const char *name)
{
    const auto deadline = std::chrono::steady_clock::now() + k_wait_for_event;
    kx_thread_master *master = kx_thread_master_create();
    if (master == nullptr) {
        std::fprintf(stderr, "no event loop\n");
        return false;
    }
    tech_reg_msg_init();
    tech_reg_msg_event(TECH_E_BASIC);
    if (tech_reg_service_callback(name, master, on_tech_event) != 0) {
        std::fprintf(stderr, "registration of %s failed\n", name);
        kx_thread_master_free(master);
        return false;
    }
    while (!g_answered && std::chrono::steady_clock::now() < deadline)
        if (kx_thread_run_once(master, 200) < 0)
            break;
    kx_thread_master_free(master);
    if (!g_answered)
        std::fprintf(stderr, "%s: no basic event came\n", name);
    return g_answered;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [NAME]\n", argv[0]);
        return 2;
    }
    if (!check_records() || !check_read_watch())
        return 1;
    std::puts("C++ consumer: records and read watch work");
    if (argc == 1)
        return 0;
    if (!answer_one_collection(argv[1]))
        return 1;
    std::printf("C++ consumer: %s answered a basic event\n", g_tech_mdl_name);
    return 0;
}
