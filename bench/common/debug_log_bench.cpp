// One diagnostic record against the same work done by hand: format the text
// with vsnprintf, then open + fstat + write + close of as many bytes. The
// library's extra work is making sure of the runtime path and the time
// stamp. The system calls of one record in the steady state are counted as
// well, by the kernel's view of them (syscall_count.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "scratch_root.h"
#include "side_by_side.h"
#include "syscall_count.h"

namespace {

constexpr off_t k_cap = 131072;  // the raw file is kept to the same size as the log

__attribute__((format(printf, 2, 3))) void raw_record(const char *path, const char *fmt, ...)
{
    char record[16 + 512];
    std::memset(record, ' ', 16);  // as many bytes as the library's stamp
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(record + 16, 512, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    std::size_t len = 16 + (n > 495 ? 495 : static_cast<std::size_t>(n));
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > k_cap && ::ftruncate(fd, 0) != 0) {
    }
    if (::write(fd, record, len) < 0) {
    }
    ::close(fd);
}

}  // namespace

int main()
{
    ts::bench::ScratchRoot root;
    const std::string raw_path = root.path() + "/raw.txt";
    const int pid = ::getpid();
    const char *why = std::strerror(EAGAIN);

    auto library = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            tech_ds_debug("tech-ds-lib: pid(%d) write file fail, err(%d): %s,count: %d.\r\n", pid,
                          EAGAIN, why, static_cast<int>(i % 11));
    };
    auto raw = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            raw_record(raw_path.c_str(),
                       "tech-ds-lib: pid(%d) write file fail, err(%d): %s,count: %d.\r\n", pid,
                       EAGAIN, why, static_cast<int>(i % 11));
    };
    const ts::bench::Comparison c = ts::bench::side_by_side(2000, 21, library, raw);
    ts::bench::report("diagnostic record: tech_ds_debug vs vsnprintf+open+fstat+write+close", c,
                      "time", "<= 1.1");
    ts::bench::report_syscalls("diagnostic record, library (target 4)",
                               ts::bench::count_syscalls(100, 1000, library));
    ts::bench::report_syscalls("diagnostic record, raw", ts::bench::count_syscalls(100, 1000, raw));
    return 0;
}
