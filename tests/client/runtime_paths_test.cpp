// The library's runtime paths against another user of the machine. Root runs
// the module code; the attacker is uid 65534, who may create what they like
// in the sandbox's /tmp and in any directory that is theirs or open to all.
// Whatever they lay in the way, the stand-in /etc/passwd and /etc/shadow keep
// their content and mode, nothing lands in /etc, no call hangs, and the
// refusal reaches the system log once, naming the path and its owner.
#include <gtest/gtest.h>

#include <kxplatform/kx_syslog.h>
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loop_device.h"
#include "module_harness.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::client::ModuleHarness;

constexpr uid_t k_nobody = 65534;
const std::string k_passwd = "root:x:0:0:root:/root:/bin/sh\n";
const std::string k_shadow = "root:*:19000:0:99999:7:::\n";

// Every system-log message while the capture lives.
class Syslog {
public:
    Syslog() { kx_syslog_set_observer(&Syslog::observe, this); }
    ~Syslog() { kx_syslog_set_observer(nullptr, nullptr); }
    Syslog(const Syslog &) = delete;
    Syslog &operator=(const Syslog &) = delete;

    std::size_t count(const std::string &text) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::size_t n = 0;
        for (const std::string &t : texts_)
            n += t.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string out;
        for (const std::string &t : texts_)
            out += t;
        return out;
    }

private:
    static void observe(void *self, int, const char *, const char *, const char *text)
    {
        auto *me = static_cast<Syslog *>(self);
        std::lock_guard<std::mutex> hold(me->mutex_);
        me->texts_.emplace_back(text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Runs body as uid and gid 65534 in a child; true when it returned true.
bool as_attacker(const std::function<bool()> &body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(k_nobody, k_nobody, k_nobody) == 0 &&
                  ::setresuid(k_nobody, k_nobody, k_nobody) == 0 && body();
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The sandbox's /tmp as a fresh sticky tmpfs, the victims in /etc.
void lay_machine(ts::test::Sandbox &sb)
{
    ASSERT_TRUE(sb.tmpfs("/tmp", 0, 01777));
    sb.lay_file("/etc/passwd", k_passwd, 0644);
    sb.lay_file("/etc/shadow", k_shadow, 0600);
    ::unsetenv("TMPDIR");
}

void expect_victims_intact(const std::string &what)
{
    EXPECT_EQ(ts::test::read_file("/etc/passwd").value_or(""), k_passwd) << what;
    EXPECT_EQ(mode_of("/etc/passwd") & 07777, 0644u) << what;
    EXPECT_EQ(ts::test::read_file("/etc/shadow").value_or(""), k_shadow) << what;
    EXPECT_EQ(mode_of("/etc/shadow") & 07777, 0600u) << what;
    for (const char *made : {"/etc/mod", "/etc/1.txt", "/etc/pkg", "/etc/.tech_ds_dbg.txt"})
        EXPECT_FALSE(ts::test::exists(made)) << what << ": " << made;
}

// What root makes before the attacker moves, as an older library or a
// consumer under umask 0 left it.
bool root_dirs(const std::vector<std::pair<std::string, mode_t>> &dirs)
{
    for (const auto &[dir, mode] : dirs)
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), mode) != 0)
            return false;
    return true;
}

// The module operations that reach each runtime file, each run three times
// so that the report is seen to be said once.
enum class Target { log, lock, list, ring, collect_start, collect_day };

void reach(Target target)
{
    std::strcpy(g_tech_mdl_name, "pkg/mod");
    for (int i = 0; i < 3; ++i) {
        switch (target) {
        case Target::log:
            tech_ds_debug("tech-ds-lib: probe %d\r\n", i);
            break;
        case Target::lock: {
            int fd = tech_ds_lock_dumpfile();
            EXPECT_EQ(fd, -1) << "the lock was taken";
            if (fd >= 0)
                ::close(fd);
            break;
        }
        case Target::list:
            EXPECT_EQ(tech_ds_write_dumpfile("/var/a.log,pkg/mod", 18), -1);
            break;
        case Target::ring:
            std::strcpy(g_tech_umo_file_path, "/tmp/mng/tech_support/dev_intell/");
            tech_intell_net_output("probe %d", i);
            break;
        case Target::collect_start:
            tech_collect_init();
            EXPECT_FALSE(g_tech_exper_collect.init_flag) << "collection started";
            break;
        case Target::collect_day:
            if (i == 0)
                tech_collect_init();
            ASSERT_TRUE(g_tech_exper_collect.init_flag);
            tech_collect_dump("probe %d\n", i);
            EXPECT_EQ(g_tech_exper_collect.file_seq, 0) << "a text was written";
            break;
        }
    }
}

struct AttackCase {
    const char *name;
    std::function<bool()> as_root;   // before the attacker
    std::function<bool()> attacker;  // as uid 65534
    Target target;
    std::string refused;  // the path the report names
    std::string owner;    // its owner as the report gives it
};

void PrintTo(const AttackCase &c, std::ostream *os)
{
    *os << c.name;
}

const auto k_nothing = [] { return true; };
// mng and tech_support as root made them under umask 0 with an older
// library: open to everyone, no sticky bit.
const auto k_open_tech_support = [] {
    return root_dirs({{"/tmp/mng", 0755}, {"/tmp/mng/tech_support", 0777}});
};
const auto k_trusted_tech_support = [] {
    return root_dirs({{"/tmp/mng", 0755}, {"/tmp/mng/tech_support", 0755}});
};

bool link_to(const char *target, const std::string &at)
{
    return ::symlink(target, at.c_str()) == 0;
}

class RuntimePathAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(RuntimePathAttack, VictimsKeptAndRefusalReportedOnce)
{
    const AttackCase c = GetParam();
    ts::test::run_in_sandbox(
        [&](ts::test::Sandbox &sb) {
            lay_machine(sb);
            ASSERT_TRUE(c.as_root()) << "root's part of the layout";
            ASSERT_TRUE(as_attacker(c.attacker)) << "the attacker's part of the layout";
            Syslog syslog;
            const auto started = std::chrono::steady_clock::now();
            reach(c.target);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
            expect_victims_intact(c.name);
            const std::string report = "refused " + c.refused + " (owner uid " + c.owner + ",";
            EXPECT_EQ(syslog.count(report), 1u) << "looked for: " << report << "\n" << syslog.all();
        },
        30);
}

// Every runtime file of the module made and written once in directories
// that the library made as root, so that the one-call open knows each of
// them; then root's own temporary-file cleaner empties /tmp. Returns the
// files that were made, relative to /tmp.
std::vector<std::string> know_every_file_then_clean()
{
    // The rings' directories, which registration would have made.
    EXPECT_TRUE(root_dirs({{"/tmp/mng", 0755},
                           {"/tmp/mng/tech_support", 0755},
                           {"/tmp/mng/tech_support/dev_intell", 0755},
                           {"/tmp/mng/tech_support/dev_intell/net", 0755}}));
    std::strcpy(g_tech_mdl_name, "pkg/mod");
    std::strcpy(g_tech_umo_file_path, "/tmp/mng/tech_support/dev_intell/");
    for (int i = 0; i < 2; ++i) {
        tech_ds_debug("tech-ds-lib: known %d\r\n", i);
        int lock = tech_ds_lock_dumpfile();
        EXPECT_GE(lock, 0);
        EXPECT_EQ(tech_ds_write_dumpfile("/var/a.log,pkg/mod", 18), 0);
        if (lock >= 0)
            ::close(lock);
        tech_intell_net_output("known %d", i);
        if (i == 0)
            tech_collect_init();
        tech_collect_dump("known %d\n", i);
    }
    std::vector<std::string> made;
    for (const auto &entry : std::filesystem::recursive_directory_iterator("/tmp"))
        if (entry.is_regular_file())
            made.push_back(std::filesystem::relative(entry.path(), "/tmp"));
    for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
        std::filesystem::remove_all(entry.path());
    return made;
}

// The same attacks once the library knew every one of its files there: the
// cleaner took the directories away, the layout of the attack took their
// place, and each file now found at a known path is another file, so the
// checked walk decides as it did before anything was known.
TEST_P(RuntimePathAttack, HoldOnceEveryFileWasKnown)
{
    const AttackCase c = GetParam();
    ts::test::run_in_sandbox(
        [&](ts::test::Sandbox &sb) {
            lay_machine(sb);
            const std::vector<std::string> made = know_every_file_then_clean();
            // The log, the list, its lock, a ring, a collection text and
            // the collection's log.
            ASSERT_GE(made.size(), 6u);
            ASSERT_TRUE(c.as_root()) << "root's part of the layout";
            ASSERT_TRUE(as_attacker(c.attacker)) << "the attacker's part of the layout";
            Syslog syslog;
            reach(c.target);
            expect_victims_intact(c.name);
            const std::string report = "refused " + c.refused + " (owner uid " + c.owner + ",";
            EXPECT_EQ(syslog.count(report), 1u) << "looked for: " << report << "\n" << syslog.all();
        },
        30);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RuntimePathAttack,
    ::testing::Values(
        AttackCase{"MngPrecreatedByTheAttacker", k_nothing,
                   [] {
                       return ::mkdir("/tmp/mng", 0755) == 0 &&
                              ::mkdir("/tmp/mng/tech_support", 0755) == 0 &&
                              link_to("/etc/passwd", "/tmp/mng/tech_support/.tech_ds_dbg.txt");
                   },
                   Target::log, "/tmp/mng", "65534"},
        AttackCase{"TechSupportOpenToAllHoldsALinkAtTheLock", k_open_tech_support,
                   [] { return link_to("/etc/shadow", "/tmp/mng/tech_support/.tech_dump.lock"); },
                   Target::lock, "/tmp/mng/tech_support", "0"},
        AttackCase{"TechSupportOpenToAllHoldsALinkAtTheList", k_open_tech_support,
                   [] { return link_to("/etc/passwd", "/tmp/mng/tech_support/.tech_dump.txt"); },
                   Target::list, "/tmp/mng/tech_support", "0"},
        AttackCase{"DevIntellOfTheAttackerWithNetALinkToEtc", k_open_tech_support,
                   [] {
                       return ::mkdir("/tmp/mng/tech_support/dev_intell", 0755) == 0 &&
                              link_to("/etc", "/tmp/mng/tech_support/dev_intell/net");
                   },
                   Target::ring, "/tmp/mng/tech_support", "0"},
        AttackCase{"ExperCollectPrecreatedWithTodayALinkToEtc", k_nothing,
                   [] {
                       return ::mkdir("/tmp/exper_collect", 0755) == 0 &&
                              link_to("/etc", "/tmp/exper_collect/" + today());
                   },
                   Target::collect_start, "/tmp/exper_collect", "65534"},
        AttackCase{"ScratchNamesPlantedInAnOpenTechSupport", k_open_tech_support,
                   [] {
                       for (int n = 0; n < 8; ++n)
                           if (!link_to("/etc/passwd",
                                        "/tmp/mng/tech_support/.tech_exper_root_dir." +
                                            std::to_string(::getppid()) + "." + std::to_string(n)))
                               return false;
                       return true;
                   },
                   Target::collect_start, "/tmp/mng/tech_support", "0"},
        // Links that an earlier, unchecked run left in directories that are
        // ours now: the walk and the open refuse them as links.
        AttackCase{"LinkLeftAtDevIntellNet",
                   [] {
                       return k_trusted_tech_support() &&
                              root_dirs({{"/tmp/mng/tech_support/dev_intell", 0755}}) &&
                              link_to("/etc", "/tmp/mng/tech_support/dev_intell/net");
                   },
                   k_nothing, Target::ring, "/tmp/mng/tech_support/dev_intell/net", "0"},
        AttackCase{"LinkLeftAtTheDayDirectory",
                   [] {
                       return root_dirs({{"/tmp/exper_collect", 0755}}) &&
                              link_to("/etc", "/tmp/exper_collect/" + today());
                   },
                   k_nothing, Target::collect_day, "/tmp/exper_collect/" + today(), "0"},
        AttackCase{"LinkLeftAtTheLog",
                   [] {
                       return k_trusted_tech_support() &&
                              link_to("/etc/passwd", "/tmp/mng/tech_support/.tech_ds_dbg.txt");
                   },
                   k_nothing, Target::log, "/tmp/mng/tech_support/.tech_ds_dbg.txt", "0"},
        AttackCase{"LinkLeftAtTheList",
                   [] {
                       return k_trusted_tech_support() &&
                              link_to("/etc/passwd", "/tmp/mng/tech_support/.tech_dump.txt");
                   },
                   k_nothing, Target::list, "/tmp/mng/tech_support/.tech_dump.txt", "0"},
        AttackCase{"LinkLeftAtTheLock",
                   [] {
                       return k_trusted_tech_support() &&
                              link_to("/etc/shadow", "/tmp/mng/tech_support/.tech_dump.lock");
                   },
                   k_nothing, Target::lock, "/tmp/mng/tech_support/.tech_dump.lock", "0"},
        AttackCase{"FifoLeftAtTheLog",
                   [] {
                       return k_trusted_tech_support() &&
                              ::mkfifo("/tmp/mng/tech_support/.tech_ds_dbg.txt", 0666) == 0;
                   },
                   k_nothing, Target::log, "/tmp/mng/tech_support/.tech_ds_dbg.txt", "0"}),
    [](const ::testing::TestParamInfo<AttackCase> &param) { return param.param.name; });

// The lock of the shared list is ours alone: made 0600, so that a user who
// may not write the list cannot hold a read lock on it and make every
// module's registration fail; a lock file that others may open, or that
// another user owns, is refused as a planted one would be.
TEST(RuntimePathLock, NobodyElseCanOpenOrBlockIt)
{
    ts::test::run_in_sandbox(
        [](ts::test::Sandbox &sb) {
            lay_machine(sb);
            const std::string lock = "/tmp/mng/tech_support/.tech_dump.lock";
            int fd = tech_ds_lock_dumpfile();
            ASSERT_GE(fd, 0);
            ::close(fd);
            EXPECT_EQ(mode_of(lock) & 07777, 0600u);
            EXPECT_TRUE(as_attacker([&] {
                int mine = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                return mine < 0 && errno == EACCES;
            })) << "the attacker could open the lock file";

            Syslog syslog;
            struct Layout {
                mode_t mode;
                uid_t owner;
                const char *reason;
            };
            for (Layout l : {Layout{0644, 0, "a lock file that others may open"},
                             Layout{0600, k_nobody, "a lock file owned by another user"}}) {
                ASSERT_EQ(::chmod(lock.c_str(), l.mode), 0);
                ASSERT_EQ(::chown(lock.c_str(), l.owner, 0), 0);
                EXPECT_EQ(tech_ds_lock_dumpfile(), -1) << l.reason;
                EXPECT_EQ(syslog.count("refused " + lock + " (owner uid " +
                                       std::to_string(l.owner) + ", mode " +
                                       (l.mode == 0644 ? "0644" : "0600") + "): " + l.reason),
                          1u)
                    << syslog.all();
            }
        },
        30);
}

// A FIFO that the attacker placed where the diagnostic log goes, in a
// tech_support that an older run left open to all: the root module neither
// blocks in an open nor writes there, and registers.
TEST(RuntimePathFifo, RootModuleStillRegisters)
{
    ts::test::run_in_sandbox(
        [](ts::test::Sandbox &sb) {
            lay_machine(sb);
            ASSERT_TRUE(k_open_tech_support());
            ASSERT_TRUE(as_attacker(
                [] { return ::mkfifo("/tmp/mng/tech_support/.tech_ds_dbg.txt", 0666) == 0; }));
            Syslog syslog;
            ModuleHarness module("/tmp");
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(module.register_as("pkg/mod"), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
            EXPECT_TRUE(S_ISFIFO(mode_of("/tmp/mng/tech_support/.tech_ds_dbg.txt")));
            EXPECT_EQ(syslog.count("refused /tmp/mng/tech_support (owner uid 0, mode 0777): "
                                   "writable by others"),
                      1u)
                << syslog.all();
        },
        30);
}

// The attacker as one would write it: an inotify watch on a tech_support
// that is open to all, swapping every file that appears there for a link
// to /etc/passwd at once. Many rounds of every runtime file of the module,
// within a time bound: nothing of ours is ever made there, so there is
// nothing to swap, and the victim stays whole.
TEST(RuntimePathRace, InotifySwapperGetsNothing)
{
    ts::test::run_in_sandbox(
        [](ts::test::Sandbox &sb) {
            lay_machine(sb);
            ASSERT_TRUE(k_open_tech_support());
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            pid_t swapper = ::fork();
            ASSERT_GE(swapper, 0);
            if (swapper == 0) {
                ::close(ready[0]);
                bool ok = ::setgroups(0, nullptr) == 0 &&
                          ::setresgid(k_nobody, k_nobody, k_nobody) == 0 &&
                          ::setresuid(k_nobody, k_nobody, k_nobody) == 0;
                int in = ok ? ::inotify_init1(IN_CLOEXEC) : -1;
                const char *dir = "/tmp/mng/tech_support";
                if (in < 0 || ::inotify_add_watch(in, dir, IN_CREATE | IN_MOVED_TO) < 0)
                    ::_exit(1);
                (void)!::write(ready[1], "R", 1);
                alignas(inotify_event) char events[4096];
                for (;;) {
                    ssize_t n = ::read(in, events, sizeof events);
                    for (ssize_t at = 0; at < n;) {
                        auto *e = reinterpret_cast<inotify_event *>(events + at);
                        std::string path = std::string(dir) + "/" + e->name;
                        ::unlink(path.c_str());
                        (void)!::symlink("/etc/passwd", path.c_str());
                        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                }
            }
            ::close(ready[1]);
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the swapper did not start";
            ::close(ready[0]);

            std::strcpy(g_tech_mdl_name, "pkg/mod");
            std::strcpy(g_tech_umo_file_path, "/tmp/mng/tech_support/dev_intell/");
            const auto started = std::chrono::steady_clock::now();
            int rounds = 0;
            for (; rounds < 300 &&
                   std::chrono::steady_clock::now() - started < std::chrono::seconds(20);
                 ++rounds) {
                tech_ds_debug("tech-ds-lib: round %d\r\n", rounds);
                int lock = tech_ds_lock_dumpfile();
                if (lock >= 0)
                    ::close(lock);
                tech_ds_write_dumpfile("/var/a.log,pkg/mod", 18);
                tech_intell_sys_output("round %d", rounds);
                tech_collect_init();
                tech_collect_dump("round %d\n", rounds);
                char path[512] = {};
                tech_ds_make_tmp_file("/mng/tech_support/.tech_listen", path, sizeof path);
                EXPECT_STREQ(path, "") << "a path below the open directory was formed";
            }
            ::kill(swapper, SIGKILL);
            ::waitpid(swapper, nullptr, 0);
            EXPECT_EQ(rounds, 300) << "the rounds ran out of time";
            expect_victims_intact("after the race");
            std::vector<std::string> left;
            for (const auto &entry : std::filesystem::directory_iterator("/tmp/mng/tech_support"))
                left.push_back(entry.path().filename());
            EXPECT_TRUE(left.empty()) << "made in the open directory: " << left.front();
        },
        60);
}

// Root's temporary-file cleaner removes the module's directories, which
// every runtime file of the module was known in, and the attacker puts
// their own in their place before the next record: /tmp/mng as a link to a
// tree of theirs, or as that tree itself, each known file's path leading to
// an empty file of theirs. Nothing follows the link or writes there: every
// file of theirs stays empty, and the walk reports what it refused.
TEST(RuntimePathCleanerRace, TheNextRecordFollowsNothing)
{
    struct Swap {
        const char *name;
        std::string tree;     // where the attacker builds the copy of mng
        bool link_at_mng;     // /tmp/mng a link to it
        std::string refused;  // what the walk reports
    };
    for (const Swap &swap : {Swap{"a link at mng", "/tmp/theirs", true, "/tmp/mng"},
                             Swap{"their own mng", "/tmp/mng", false, "/tmp/mng"}}) {
        ts::test::run_in_sandbox(
            [&](ts::test::Sandbox &sb) {
                lay_machine(sb);
                std::vector<std::string> theirs;
                for (const std::string &made : know_every_file_then_clean())
                    if (made.rfind("mng/", 0) == 0)
                        theirs.push_back(swap.tree + made.substr(3));
                ASSERT_GE(theirs.size(), 5u)
                    << "the log, the list, its lock, a ring and the collection's log";
                ASSERT_TRUE(as_attacker([&] {
                    for (const std::string &file : theirs) {
                        std::filesystem::create_directories(
                            std::filesystem::path(file).parent_path());
                        if (!ts::test::write_file(file, ""))
                            return false;
                    }
                    return !swap.link_at_mng || link_to(swap.tree.c_str(), "/tmp/mng");
                })) << swap.name;
                Syslog syslog;
                for (Target target : {Target::log, Target::lock, Target::list, Target::ring})
                    reach(target);
                for (const std::string &file : theirs) {
                    EXPECT_EQ(ts::test::read_file(file).value_or("gone"), "")
                        << swap.name << ": " << file;
                }
                expect_victims_intact(swap.name);
                EXPECT_GE(syslog.count("refused " + swap.refused + " (owner uid "), 1u)
                    << swap.name << "\n"
                    << syslog.all();
            },
            30);
    }
}

// A file in the place of the known log that has the log's very inode
// number, device, owner and one link, made after the log was removed (ext4
// hands a freed inode out again): only its birth time tells it apart, and
// it takes the walk. So that the test can see which open was taken, root
// opened tech_support to all after the first record: a change that the
// one-call open does not see for the known file (the owner's own chmod),
// and that the walk refuses.
TEST(RuntimePathReusedInode, ANewFileWithTheKnownInodeNumberTakesTheWalk)
{
    if (!ts::test::sandbox_unavailable_reason().empty())
        GTEST_SKIP() << ts::test::sandbox_unavailable_reason();
    ts::test::TempDir scratch;
    const std::string image = scratch.path() + "/ext4.img";
    if (std::string why = ts::test::make_ext4_image(image, true); !why.empty())
        GTEST_SKIP() << why;
    ts::test::run_in_sandbox(
        [&](ts::test::Sandbox &sb) {
            // Attached before the sandbox's /tmp hides the image's path.
            ts::test::LoopDevice loop;
            if (std::string why = loop.attach(image, false); !why.empty())
                GTEST_SKIP() << why;
            lay_machine(sb);
            ASSERT_EQ(::mount(loop.path().c_str(), "/tmp", "ext4", 0, nullptr), 0)
                << std::strerror(errno);
            ts::test::MountGuard mounted("/tmp");
            ASSERT_EQ(::chmod("/tmp", 01777), 0);
            const std::string dir = "/tmp/mng/tech_support";
            const std::string log = dir + "/.tech_ds_dbg.txt";
            tech_ds_debug("tech-ds-lib: first\r\n");
            struct stat known {};
            ASSERT_EQ(::stat(log.c_str(), &known), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

            Syslog syslog;
            tech_ds_debug("tech-ds-lib: second\r\n");
            EXPECT_NE(ts::test::read_file(log).value_or("").find("second"), std::string::npos)
                << "the known file is written by the one-call open";
            EXPECT_EQ(syslog.count("refused "), 0u) << syslog.all();

            // Free the inode and take it again under a scratch name,
            // renamed into place: the same number, a later birth.
            ASSERT_EQ(::unlink(log.c_str()), 0);
            const std::string scratch_name = "/tmp/reuse";
            bool reused = false;
            for (int n = 0; n < 64 && !reused; ++n) {
                const std::string name = scratch_name + std::to_string(n);
                ASSERT_TRUE(ts::test::write_file(name, ""));
                struct stat st {};
                ASSERT_EQ(::stat(name.c_str(), &st), 0);
                reused = st.st_ino == known.st_ino;
                if (reused) {
                    ASSERT_EQ(::rename(name.c_str(), log.c_str()), 0);
                }
            }
            if (!reused)
                GTEST_SKIP() << "ext4 gave the freed inode to no new file";
            ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
            tech_ds_debug("tech-ds-lib: third\r\n");
            EXPECT_EQ(ts::test::read_file(log).value_or("gone"), "")
                << "a file that only its birth time tells apart was written";
            EXPECT_EQ(syslog.count("refused " + dir + " (owner uid 0, mode 0777)"), 1u)
                << syslog.all();
        },
        60);
}

}  // namespace
