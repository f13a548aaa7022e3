// Every runtime file of a module written a few times: the diagnostic log,
// the dump-file list and its lock, a device-intelligence ring, and the
// collection's texts and log. The test runs it once with openat2 only
// counted and once with every openat2 failing with ENOSYS, as on a kernel
// without it, where each open takes the checked walk alone; then compares
// what each run left under its root: one line per file ("file:PATH=type
// mode size checksum"), digits masked so that the time stamps and process
// ids of two runs compare equal.
#include <techsupport/tech_client.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver.h"

namespace {

// text with the run's root named ROOT and every digit masked.
std::string masked(std::string text, const std::string &root)
{
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "ROOT");
    for (char &c : text)
        if (std::isdigit(static_cast<unsigned char>(c)))
            c = '#';
    return text;
}

std::uint64_t checksum(const std::string &text)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    const std::string root = ts::test::driver::tmp_root();
    std::strcpy(g_tech_mdl_name, "pkg/mod");
    std::snprintf(g_tech_umo_file_path, sizeof g_tech_umo_file_path,
                  "%s/mng/tech_support/dev_intell/", root.c_str());
    // The rings' directories, which registration would have made.
    std::filesystem::create_directories(root + "/mng/tech_support/dev_intell/net");
    int listed = 0;
    run.faulted([&] {
        tech_collect_init();
        for (int i = 0; i < 3; ++i) {
            tech_ds_debug("tech-ds-lib: record %d\r\n", i);
            int lock = tech_ds_lock_dumpfile();
            if (lock >= 0) {
                listed += tech_ds_write_dumpfile("/var/a.log,pkg/mod", 18) == 0 ? 1 : 0;
                ::close(lock);
            }
            tech_intell_net_output("ring %d", i);
            tech_collect_dump("text %d\n", i);
        }
    });
    run.expect(listed == 3, "registrations listed: " + std::to_string(listed));
    run.expect(g_tech_exper_collect.init_flag, "the collection did not start");

    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            continue;
        const std::string content =
            S_ISREG(st.st_mode) ? ts::test::driver::read_text(entry.path()) : "";
        std::printf("file:%s=%s %04o %zu %016llx\n",
                    masked(std::filesystem::relative(entry.path(), root), root).c_str(),
                    S_ISDIR(st.st_mode)   ? "dir"
                    : S_ISREG(st.st_mode) ? "file"
                                          : "other",
                    static_cast<unsigned>(st.st_mode & 07777), content.size(),
                    static_cast<unsigned long long>(checksum(masked(content, root))));
    }
    return run.finish();
}
