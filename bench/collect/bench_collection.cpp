#include "bench_collection.h"

#include <techsupport/tech_client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ts::bench::collect {

Collection::Collection()
{
    const char *base = std::getenv("TS_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/ts-collect-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return;
    }
    // Set only once the directory exists, so after a failure the destructor removes nothing.
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
    std::strcpy(g_tech_mdl_name, "bench/mod");
    tech_collect_init();
    tech_collect_dump("%s", "first\n");
    ready_ = g_tech_exper_collect.file_seq == 1 && std::filesystem::exists(numbered_file(1));
    if (!ready_)
        std::fprintf(stderr, "collection did not start below %s; see its log %s\n", root_.c_str(),
                     g_tech_exper_collect.log_path);
}

Collection::~Collection()
{
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::string Collection::module_dir() const
{
    return g_tech_exper_collect.file_dir;
}

std::string Collection::numbered_file(int n) const
{
    return module_dir() + "/" + std::to_string(n) + ".txt";
}

void Collection::restart_numbering() const
{
    // With file_seq at 3 this removes 1.txt, 2.txt and 3.txt.
    for (int n = 1; n <= g_tech_exper_collect.file_seq; ++n)
        std::filesystem::remove(numbered_file(n));
    g_tech_exper_collect.file_seq = 0;
}

}  // namespace ts::bench::collect
