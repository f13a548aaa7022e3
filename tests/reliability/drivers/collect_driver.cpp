// Experience collection with one call of the library failing, in one of two
// places (the first argument):
//   first-write  the first text of a day: the day's directories, the list
//                entry, the space check and the first numbered file;
//   rotation     two texts across a rotation: the last append to a file
//                that then reaches its limit, the space check, the next file.
// A text that meets the fault is dropped, never torn or written twice;
// which texts may be dropped follows from where the fault hit (a failed
// write of a text is not detected, and calls the library repeats on EINTR
// succeed on the next try). Afterwards the lock is free, the next text is
// written, and the day is listed once.
#include <techsupport/tech_client.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver.h"

namespace {

constexpr char k_start[] = "<collection started>\n";
constexpr char k_a[] = "<text A, the first one the fault may meet>\n";
constexpr char k_b[] = "<text B, the second one the fault may meet>\n";
constexpr char k_c[] = "<text C, written after the fault>\n";
constexpr char k_filler[] = "<filler>\n";
// The first file's size before text A: one text more reaches the limit.
constexpr long k_before_limit = 100000 - 10;

bool hit_open(const ts::test::driver::Run &run, const char *target)
{
    return run.hit("open", target) && run.report().error != EINTR;
}

std::string numbered_file(int n)
{
    return std::string(g_tech_exper_collect.file_dir) + "/" + std::to_string(n) + ".txt";
}

// Fills the current first file up to k_before_limit bytes, as earlier texts
// would have.
bool fill_first_file()
{
    const std::string path = numbered_file(1);
    std::string content = ts::test::driver::read_text(path);
    while (content.size() + sizeof k_filler - 1 <= static_cast<std::size_t>(k_before_limit))
        content += k_filler;
    content.resize(static_cast<std::size_t>(k_before_limit), '.');
    std::FILE *file = std::fopen(path.c_str(), "we");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

// Every numbered file of today's directory, one after the other.
std::string collected()
{
    std::string all;
    for (int n = 1; n <= g_tech_exper_collect.file_seq; ++n)
        all += ts::test::driver::read_text(numbered_file(n));
    return all;
}

// What remains of content once every known text is taken out: a torn text
// leaves something behind.
std::string unknown_rest(std::string content)
{
    for (const char *text : {k_start, k_a, k_b, k_c, k_filler}) {
        for (std::size_t at; (at = content.find(text)) != std::string::npos;)
            content.erase(at, std::strlen(text));
    }
    content.erase(0, content.find_first_not_of('.'));
    return content;
}

struct Losses {
    bool a = false;
    bool b = false;
};

Losses first_write_losses(const ts::test::driver::Run &run)
{
    return {run.hit("mkdir") || run.hit("calloc") || hit_open(run, ".tech_exper_root_dir") ||
                hit_open(run, "/1.txt") || run.hit("write", "/1.txt"),
            false};
}

Losses rotation_losses(const ts::test::driver::Run &run)
{
    return {run.hit("write", "/1.txt"), hit_open(run, ".tech_exper_root_dir") ||
                                            hit_open(run, "/2.txt") || run.hit("write", "/2.txt")};
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string where = argc > 1 ? argv[1] : "";
    if (where != "first-write" && where != "rotation") {
        std::fprintf(stderr, "usage: %s first-write|rotation\n", argv[0]);
        return 2;
    }
    ts::test::driver::Run run;
    std::strcpy(g_tech_mdl_name, "pkg/mod");
    tech_collect_init();
    const bool rotating = where == "rotation";
    if (rotating) {
        tech_collect_dump("%s", k_start);
        if (!fill_first_file()) {
            std::perror("filling the first collection file");
            return 2;
        }
    }

    run.faulted([&] {
        tech_collect_dump("%s", k_a);
        if (rotating)
            tech_collect_dump("%s", k_b);
    });
    const Losses lost = rotating ? rotation_losses(run) : first_write_losses(run);

    run.expect(pthread_mutex_trylock(&g_tech_exper_mutex) == 0, "the collection lock is held");
    pthread_mutex_unlock(&g_tech_exper_mutex);
    tech_collect_dump("%s", k_c);

    const std::string all = collected();
    run.expect(ts::test::driver::occurrences(all, k_a) == (lost.a ? 0u : 1u),
               "text A found " + std::to_string(ts::test::driver::occurrences(all, k_a)) +
                   " times");
    if (rotating)
        run.expect(ts::test::driver::occurrences(all, k_b) == (lost.b ? 0u : 1u),
                   "text B found " + std::to_string(ts::test::driver::occurrences(all, k_b)) +
                       " times");
    run.expect(ts::test::driver::occurrences(all, k_c) == 1, "the next text is not written once");
    run.expect(unknown_rest(all).empty(), "torn text in the files: [" + unknown_rest(all) + "]");
    run.expect(g_tech_exper_collect.file_num == 1,
               "the day is listed " + std::to_string(g_tech_exper_collect.file_num) + " times");
    return run.finish();
}
