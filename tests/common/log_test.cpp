// Runtime paths below the temporary root and the diagnostic log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "runtime_root.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::file_size;
using ts::test::read_file;
using ts::test::write_file;
using ts::test::common::RuntimeRoot;

// Begins with its own slash, so the tests build the expected path by plain concatenation: a root
// of 20 characters plus these 30 gives 50, and 51 bytes with the NUL.
constexpr char k_listen_suffix[] = "/mng/tech_support/.tech_listen";
constexpr std::size_t k_buffer = 1024;  // larger than any pathlen used, to catch writes past it

// The 16 characters of ctime(3) that begin at its fifth one.
std::string ctime_stamp(std::time_t t)
{
    char text[32] = {};
    ::ctime_r(&t, text);
    // For "Fri Jan  2 03:04:05 1970" this skips "Fri " and keeps "Jan  2 03:04:05 ". The 16th
    // character is the space before the year, which is what separates stamp and message in a
    // record.
    return std::string(text + 4, 16);
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    // A failed stat gives false as well, so a missing path and a plain file look the same to
    // callers.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::size_t entries_in(const std::string &dir)
{
    std::size_t n = 0;
    // The iterator leaves out "." and ".." but does count dot files such as the log. It throws
    // when dir does not exist, so check that first.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// The mask belongs to the whole process, so it has to be put back even when an ASSERT leaves the
// test early. Copying is barred because each copy would restore the mask again.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// A root directory whose path has exactly len characters, made of nested
// directories (a single name may not exceed 255 characters).
std::string root_of_length(const ts::test::TempDir &base, std::size_t len)
{
    std::string root = base.path();
    while (root.size() < len) {
        std::size_t left = len - root.size();
        std::size_t part = std::min<std::size_t>(200, left - 1);
        if (left - 1 - part == 1)
            --part;  // never leave a single character: "/" alone names nothing
        root += "/" + std::string(part, 'd');
        std::filesystem::create_directory(root);
    }
    return root;
}

// ---- tech_ds_make_tmp_file ------------------------------------------------

enum class Outcome { joined, untouched, emptied };

struct TmpFileCase {
    const char *name;
    // Prepares the scratch directory and returns the TMPDIR to use.
    std::function<std::string(const ts::test::TempDir &)> root;
    // pathlen: the length of the joined path plus this (so 1: exactly fits).
    int pathlen_slack;
    Outcome outcome;
};

TEST(MakeTmpFile, JoinsCreatesOrLeavesThePath)
{
    const TmpFileCase cases[] = {
        {"existing root", [](const auto &d) { return d.path(); }, 512, Outcome::joined},
        {"root with a trailing slash is not normalised",
         [](const auto &d) { return d.path() + "/"; }, 512, Outcome::joined},
        {"root that does not exist", [](const auto &d) { return d / "missing"; }, 512,
         Outcome::untouched},
        {"mng is a plain file",
         [](const auto &d) {
             write_file(d / "mng", "x");
             return d.path();
         },
         512, Outcome::untouched},
        {"path and NUL exactly fit", [](const auto &d) { return d.path(); }, 1, Outcome::joined},
        {"one byte short", [](const auto &d) { return d.path(); }, 0, Outcome::emptied},
    };
    for (const TmpFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        ts::test::TempDir scratch;
        const std::string root = c.root(scratch);
        ts::test::ScopedEnv env("TMPDIR", root);
        const std::string joined = root + k_listen_suffix;
        const int pathlen = static_cast<int>(joined.size()) + c.pathlen_slack;
        ASSERT_LE(pathlen, static_cast<int>(k_buffer));

        char path[k_buffer];
        std::memset(path, 'x', sizeof path);
        tech_ds_make_tmp_file(k_listen_suffix, path, pathlen);

        switch (c.outcome) {
        case Outcome::joined:
            EXPECT_EQ(std::string(path), joined);
            EXPECT_TRUE(std::all_of(path + joined.size(), path + pathlen, [](char b) {
                return b == 0;
            })) << "the rest of pathlen is zero-filled";
            EXPECT_TRUE(is_dir(root + "/mng"));
            EXPECT_TRUE(is_dir(root + "/mng/tech_support"));
            break;
        case Outcome::untouched:
            EXPECT_TRUE(std::all_of(path, path + sizeof path, [](char b) { return b == 'x'; }));
            EXPECT_FALSE(is_dir(root + "/mng/tech_support"));
            EXPECT_FALSE(exists(scratch / "missing")) << "the root itself is never created";
            break;
        case Outcome::emptied:
            EXPECT_TRUE(std::all_of(path, path + pathlen, [](char b) { return b == 0; }));
            break;
        }
        EXPECT_TRUE(std::all_of(path + pathlen, path + sizeof path, [](char b) {
            return b == 'x';
        })) << "nothing written past pathlen";
    }
}

TEST(MakeTmpFile, BadArgumentsWriteNothing)
{
    RuntimeRoot root;
    char path[16];
    // One buffer serves all four calls, so a write by any of the first three shows in the single
    // check at the end. The last call passes if it returns at all.
    std::memset(path, 'x', sizeof path);
    tech_ds_make_tmp_file(nullptr, path, sizeof path);
    tech_ds_make_tmp_file(k_listen_suffix, path, 0);
    tech_ds_make_tmp_file(k_listen_suffix, path, -1);
    tech_ds_make_tmp_file(k_listen_suffix, nullptr, 512);
    EXPECT_TRUE(std::all_of(path, path + sizeof path, [](char b) { return b == 'x'; }));
}

// Even under umask 0 nothing we make is writable by others, and the log is
// not executable.
TEST(MakeTmpFile, DirectoriesAndLogAreClosedToOthersWhateverTheMask)
{
    RuntimeRoot root;
    // Under a common mask of 022 a directory made with 0777 would still come out as 0755. Mask 0
    // shows the mode as requested. Declared after root, it is undone before root is destroyed.
    ScopedUmask mask(0);
    // This one call has to make both directories and the log that are examined below.
    tech_ds_debug("tech-ds-lib: mode probe\r\n");
    const std::pair<std::string, mode_t> made[] = {{root.root() + "/mng", 0755},
                                                   {root.root() + "/mng/tech_support", 0755},
                                                   {root.log_path(), 0644}};
    for (const auto &[path, mode] : made) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // 07777 drops the file type from st_mode but keeps the set-id and sticky bits, so those
        // must be clear too.
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

TEST(MakeTmpFile, RootTooLongForTheBufferIsRefusedNotCut)
{
    ts::test::TempDir base;
    // root + "/mng/tech_support/" fits in 512 bytes with room to spare, the
    // whole log path does not: a cut path would be a file ".te..." in
    // root/mng/tech_support.
    const std::string root = root_of_length(base, 490);
    ASSERT_EQ(root.size(), 490u);
    ts::test::ScopedEnv env("TMPDIR", root);

    char path[k_buffer];
    std::memset(path, 'x', sizeof path);
    tech_ds_make_tmp_file("/mng/tech_support/.tech_ds_dbg.txt", path, 512);
    EXPECT_TRUE(std::all_of(path, path + 512, [](char b) { return b == 0; })) << "left empty";
    EXPECT_TRUE(std::all_of(path + 512, path + sizeof path, [](char b) { return b == 'x'; }));

    tech_ds_debug("tech-ds-lib: dropped\r\n");
    ASSERT_TRUE(is_dir(root + "/mng/tech_support"));
    EXPECT_EQ(entries_in(root + "/mng/tech_support"), 0u) << "no file at a cut path";
}

// ---- tech_ds_debug ----------------------------------------------------------

TEST(DebugLog, RecordIsTheStampThenTheMessage)
{
    RuntimeRoot root;
    // The second may change during the call, so the time is taken on both sides and either stamp
    // is accepted.
    const std::time_t before = std::time(nullptr);
    tech_ds_debug("tech-ds-lib: %s %d\r\n", "probe", 42);
    const std::time_t after = std::time(nullptr);

    const std::string log = root.log();
    const std::string message = "tech-ds-lib: probe 42\r\n";
    ASSERT_EQ(log.size(), 16 + message.size());
    EXPECT_EQ(log.substr(16), message);
    const std::string stamp = log.substr(0, 16);
    EXPECT_TRUE(stamp == ctime_stamp(before) || stamp == ctime_stamp(after)) << stamp;
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ")))
        << stamp;
}

TEST(DebugLog, RecordsAreAppendedWithoutSeparator)
{
    RuntimeRoot root;
    tech_ds_debug("one\n");
    tech_ds_debug("two");
    tech_ds_debug("three\r\n");
    const std::string log = root.log();
    // Three stamps and 14 bytes of text make 62. The second record starts at 20 with its text at
    // 36, the third starts at 39 with its text at 55.
    ASSERT_EQ(log.size(), 3 * 16 + 4 + 3 + 7);
    EXPECT_EQ(log.substr(16, 4), "one\n");
    EXPECT_EQ(log.substr(16 + 4 + 16, 3), "two");
    EXPECT_EQ(log.substr(2 * 16 + 7 + 16), "three\r\n");
}

TEST(DebugLog, LongMessageIsCutTo495Characters)
{
    RuntimeRoot root;
    const std::string long_text(600, 'm');
    tech_ds_debug("%s", long_text.c_str());
    const std::string log = root.log();
    // The cut is silent: neither an ellipsis nor a line ending is added, so the next record would
    // follow on the same line.
    ASSERT_EQ(log.size(), 16u + 495u);
    EXPECT_EQ(log.substr(16), std::string(495, 'm'));
}

TEST(DebugLog, LogOverTheCapIsEmptiedFirst)
{
    struct {
        std::size_t existing;
        // The size is tested before the new record is added and 131072 itself is still allowed, so
        // a log may end above the cap: 131072 + 16 + 27 = 131115 in the first case.
        bool emptied;
    } const cases[] = {{131072, false}, {131073, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.existing);
        RuntimeRoot root;
        char probe[512] = {};
        // Called only because it creates the directories, without which the log could not be
        // planted; the path it returns is not used.
        tech_ds_make_tmp_file("/mng/tech_support/.tech_ds_dbg.txt", probe, sizeof probe);
        ASSERT_TRUE(write_file(root.log_path(), std::string(c.existing, 'p')));

        tech_ds_debug("tech-ds-lib: after %zu\r\n", c.existing);
        const std::string message = "tech-ds-lib: after " + std::to_string(c.existing) + "\r\n";
        const std::string log = root.log();
        if (c.emptied) {
            ASSERT_EQ(log.size(), 16 + message.size());
            EXPECT_EQ(log.substr(16), message);
        } else {
            ASSERT_EQ(log.size(), c.existing + 16 + message.size());
            EXPECT_EQ(log.substr(0, c.existing), std::string(c.existing, 'p'));
            EXPECT_EQ(log.substr(c.existing + 16), message);
        }
    }
}

TEST(DebugLog, PlantedSymbolicLinkIsNotFollowed)
{
    RuntimeRoot root;
    ts::test::TempDir other;
    const std::string victim = other / "victim";
    const std::string content(131073 + 10, 'v');  // would be truncated if reached
    ASSERT_TRUE(write_file(victim, content));
    char probe[512] = {};
    tech_ds_make_tmp_file("/mng/tech_support/.tech_ds_dbg.txt", probe, sizeof probe);
    ASSERT_EQ(::symlink(victim.c_str(), root.log_path().c_str()), 0);

    tech_ds_debug("tech-ds-lib: through a link\r\n");
    EXPECT_EQ(read_file(victim).value_or(""), content);
}

TEST(DebugLog, MissingRootDropsTheRecordAndCreatesNothing)
{
    ts::test::TempDir scratch;
    ts::test::ScopedEnv env("TMPDIR", scratch / "missing");
    tech_ds_debug("tech-ds-lib: nowhere\r\n");
    EXPECT_FALSE(exists(scratch / "missing"));
    EXPECT_EQ(entries_in(scratch.path()), 0u);
}

TEST(DebugLog, KeepsTheCallersErrno)
{
    // Failure paths write a record and then report errno.
    {
        RuntimeRoot root;
        errno = EXDEV;
        tech_ds_debug("tech-ds-lib: kept\r\n");
        EXPECT_EQ(errno, EXDEV);
        EXPECT_FALSE(root.log().empty());
    }
    {
        ts::test::TempDir scratch;
        ts::test::ScopedEnv env("TMPDIR", scratch / "missing");
        errno = EXDEV;
        tech_ds_debug("tech-ds-lib: kept\r\n");
        EXPECT_EQ(errno, EXDEV) << "also when the record is dropped";
    }
}

TEST(DebugLog, NullFormatWritesNothing)
{
    RuntimeRoot root;
    // Volatile keeps the compiler from seeing a constant null format at the call.
    const char *volatile no_format = nullptr;
    tech_ds_debug(no_format, 0);
    EXPECT_FALSE(exists(root.log_path()));
}

TEST(DebugLog, RecordsOfConcurrentProcessesStayWhole)
{
    RuntimeRoot root;
    constexpr int k_children = 4;
    // A record takes at most 120 bytes, so 1000 of them stay within 120000, under the cap of
    // 131072. Raising either count past that would empty the log midway and lose records.
    constexpr int k_records = 250;  // about 110 KiB in all: below the cap
    const std::string padding(70, 'x');
    pid_t children[k_children];
    for (int child = 0; child < k_children; ++child) {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            // The children inherit the root set up before the fork and so share one log. They
            // leave through _exit, which skips destructors, so the root is left to the parent.
            for (int i = 0; i < k_records; ++i)
                tech_ds_debug("tech-ds-lib: child %d record %d %s\r\n", child, i, padding.c_str());
            ::_exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        // All children must be done before the log is read, or records could still be missing.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string log = root.log();
    const std::regex record(
        "[A-Z][a-z]{2} [ 123][0-9] [0-9:]{8} tech-ds-lib: child [0-3] record [0-9]+ x{70}\r\n");
    int whole = 0;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(log.substr(at, end + 1 - at), record))
            << log.substr(at, end + 1 - at);
        ++whole;
        at = end + 1;
    }
    // The pattern finds records that were mixed or torn, this count finds lost ones. The order
    // between children is left open.
    EXPECT_EQ(whole, k_children * k_records);
}

}  // namespace
