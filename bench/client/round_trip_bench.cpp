// One event round trip without a body: the service sends an event, the
// module's callback completes it, the service reads the completion. Against
// a raw 8-byte ping-pong over epoll between the same two processes on the
// same two processors. The library's diagnostic records (the empty flush,
// the free-space minimum, the callback's time) are part of its side.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service_link.h"
#include "side_by_side.h"
#include "stream_io.h"

namespace {

using ts::bench::client::ServiceLink;

constexpr std::size_t k_trips = 2000;
constexpr int k_rounds = 15;

std::uint64_t g_completed = 0;

int complete_at_once(TECH_EVENT, void *)
{
    tech_module_msg_deal_completion();
    ++g_completed;
    return 0;
}

bool transfer(int fd, void *buf, std::size_t len, bool out)
{
    return out ? ts::bench::send_full(fd, buf, len) : ts::bench::recv_full(fd, buf, len);
}

}  // namespace

int main(int argc, char **argv)
{
    const ts::bench::client::Cpus cpus = ts::bench::client::parse_cpus(argc, argv);
    kx_thread_master *master = kx_thread_master_create();
    if (master == nullptr)
        return 1;
    ServiceLink link(master, cpus);
    std::strcpy(g_tech_mdl_name, "bench/round_trip");
    g_tech_module_hb = complete_at_once;

    bool failed = false;
    auto library = [&](std::size_t trips) {
        link.ping(ServiceLink::library, trips);
        const std::uint64_t target = g_completed + trips;
        while (g_completed < target && !failed)
            failed = kx_thread_run_once(master, 5000) <= 0;
        link.wait();
    };

    int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = link.raw_fd();
    if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, link.raw_fd(), &watch) != 0)
        return 1;
    auto raw = [&](std::size_t trips) {
        link.ping(ServiceLink::raw, trips);
        tech_mdl_comm_msg_header_t header{};
        const tech_mdl_comm_msg_header_t answer{TECH_E_BASIC_COMPLETION, 0};
        for (std::size_t i = 0; i < trips && !failed; ++i) {
            epoll_event ready{};
            failed = ::epoll_wait(epoll_fd, &ready, 1, 5000) != 1 ||
                     !transfer(link.raw_fd(), &header, sizeof header, false) ||
                     !transfer(link.raw_fd(), const_cast<tech_mdl_comm_msg_header_t *>(&answer),
                               sizeof answer, true);
        }
        link.wait();
    };

    const ts::bench::Comparison trip = ts::bench::side_by_side(k_trips, k_rounds, library, raw);
    std::printf("round-trip benchmark: module on processor %d, service process on processor %d\n",
                cpus.module, cpus.service);
    ts::bench::report("event and completion vs raw 8-byte ping-pong over epoll", trip, "time",
                      "<= 2.0, diagnostic records included");
    ::close(epoll_fd);
    kx_thread_master_free(master);
    return failed ? 1 : 0;
}
