// The directory a module gets for its detail dump files cannot steer the
// service's last pass: what a module leaves there (links, FIFOs, hard
// links, subdirectories, a file it keeps writing) is refused or frozen
// once its event ends, and a module that swaps its directory or files for
// links while the bundle is redacted and archived makes the service write
// or read nothing through them.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "as_user.h"
#include "bundle/tarball.h"
#include "fake_module.h"
#include "internal/unique_fd.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

constexpr const char *kSecret = "root:secret\n";
constexpr std::uint32_t kDetailOnly = 1u << ts::svc::kDetail;

std::string dump_name(int second)
{
    return "mod_202401312359" + std::to_string(second) + ".log";
}

// Every regular file below dir, links not followed, holds no secret.
void expect_no_secret_below(const std::string &dir)
{
    for (const std::string &f : files_below(dir))
        EXPECT_EQ(ts::test::read_file(dir + "/" + f).value_or("").find(kSecret), std::string::npos)
            << f;
}

void expect_archive_clean(const std::string &archive)
{
    for (const auto &entry : ts::svc::read_archive(archive)) {
        EXPECT_EQ(entry.content.find(kSecret), std::string::npos) << entry.name;
        EXPECT_EQ(entry.mode, 0600u) << entry.name;
    }
}

class DetailDirs : public OtherUsersTest {
protected:
    std::vector<std::string> serve_options() const override
    {
        return {"--trust-uid", std::to_string(kTrusted)};
    }
    void SetUp() override
    {
        OtherUsersTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        victim_dir_ = tmp_ / "victim";
        ASSERT_EQ(::mkdir(victim_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(ts::test::write_file(victim_dir_ + "/shadow", kSecret, 0600));
    }
    void expect_victim_untouched()
    {
        EXPECT_EQ(ts::test::read_file(victim_dir_ + "/shadow"), kSecret);
        struct stat st {};
        ASSERT_EQ(::stat((victim_dir_ + "/shadow").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        std::vector<std::string> entries;
        for (const auto &e : std::filesystem::directory_iterator(victim_dir_))
            entries.push_back(e.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{"shadow"});
    }

    std::string victim_dir_;
};

// The trusted module's detail event: its dump file, kept open, and the
// traps; after its completion it waits until the service has taken the
// directory and copied the file, then tries to write on. Returns 0 when
// nothing it did after that reached anything.
int leave_traps_and_write_on(FakeModule &m, const FakeModule::Event &e, const std::string &victim,
                             const std::string &own_file)
{
    const std::string dir = e.body + "/details/t/mod";
    ts::unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ts::unique_fd dump(
        ::openat(d.get(), dump_name(59).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!d || !dump || ::write(dump.get(), "t detail\n", 9) != 9)
        return 10;
    bool laid = ::symlinkat(victim.c_str(), d.get(), dump_name(58).c_str()) == 0;
    laid = laid && ::mkfifoat(d.get(), dump_name(57).c_str(), 0600) == 0;
    laid = laid && ::linkat(AT_FDCWD, own_file.c_str(), d.get(), dump_name(56).c_str(), 0) == 0;
    laid = laid && ::mkdirat(d.get(), "sub", 0700) == 0;
    laid = laid && ::symlink(victim.c_str(), (dir + "/sub/x.log").c_str()) == 0;
    laid = laid && ts::test::write_file(dir + "/notes.txt", "notes\n");
    if (!laid)
        return 11;
    m.complete(ts::svc::kDetailCompletion);
    // The service's copy took the name: the file we hold has none left.
    struct stat st {};
    for (int i = 0; i < 1000 && ::fstat(dump.get(), &st) == 0 && st.st_nlink != 0; ++i)
        ::usleep(10000);
    if (st.st_nlink != 0)
        return 12;
    if (::write(dump.get(), "LATE\n", 5) != 5)
        return 13;
    bool refused =
        ::openat(d.get(), "late.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) < 0 &&
        errno == EACCES;
    refused = refused && ::symlinkat(victim.c_str(), d.get(), "late-link") < 0 && errno == EACCES;
    refused = refused && ::unlinkat(d.get(), "notes.txt", 0) < 0 && errno == EACCES;
    return refused ? 0 : 14;
}

TEST_F(DetailDirs, WhatATrustedModuleLeavesIsRefusedOrFrozenWhenItsEventEnds)
{
    const std::string own = tmp_ / "t-own.log";
    ASSERT_TRUE(ts::test::write_file(own, "its own\n", 0600));
    ASSERT_EQ(::chown(own.c_str(), kTrusted, kTrusted), 0);
    UserProcess trusted(kTrusted, [&] {
        std::atomic<int> verdict{-1};
        FakeModule m(paths_, "t/mod", kDetailOnly, [&](FakeModule &fm, const FakeModule::Event &e) {
            verdict = leave_traps_and_write_on(fm, e, victim_dir_ + "/shadow", own);
        });
        while (verdict < 0)
            ::usleep(10000);
        return verdict.load();
    });
    wait_connected("t/mod");
    CollectRun run = collect({"--detail", "--timeout", "20"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(trusted.wait(20), 0);
    nlohmann::json e = run.event("t/mod", "detail");
    ASSERT_TRUE(e.is_object()) << run.manifest.dump(2);
    ASSERT_EQ(e["dump_files"].size(), 1u) << e.dump(2);
    EXPECT_EQ(e["dump_files"][0]["path"], "details/t/mod/" + dump_name(59));
    EXPECT_EQ(e["dump_files"][0]["bytes"], 9);
    std::map<std::string, std::string> refused;
    for (const auto &r : e["refused"])
        refused[r["name"]] = r["reason"];
    const std::map<std::string, std::string> expected = {
        {dump_name(58), "a symbolic link"},
        {dump_name(57), "a FIFO"},
        {dump_name(56), "has 2 names (hard links)"},
        {"sub", "a directory"},
    };
    EXPECT_EQ(refused, expected);
    const std::string leaf = run.bundle + "/details/t/mod";
    EXPECT_EQ(ts::test::read_file(leaf + "/" + dump_name(59)), "t detail\n");
    EXPECT_EQ(ts::test::read_file(leaf + "/notes.txt"), "notes\n");
    for (const char *gone : {"late.log", "late-link"})
        EXPECT_FALSE(ts::test::exists(leaf + "/" + gone)) << gone;
    for (int second : {56, 57, 58})
        EXPECT_EQ(std::filesystem::symlink_status(leaf + "/" + dump_name(second)).type(),
                  std::filesystem::file_type::not_found)
            << dump_name(second);
    // Taken back, and the service's own now; the bundle's directories are
    // closed again.
    for (const std::string &dir : {leaf, run.bundle, run.bundle + "/details"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    struct stat dump {};
    ASSERT_EQ(::stat((leaf + "/" + dump_name(59)).c_str(), &dump), 0);
    EXPECT_EQ(dump.st_uid, 0u);
    EXPECT_EQ(dump.st_mode & 07777, 0600u);
    expect_no_secret_below(run.bundle);
    expect_archive_clean(run.bundle + ".tar.gz");
    for (const auto &entry : ts::svc::read_archive(run.bundle + ".tar.gz"))
        EXPECT_EQ(entry.content.find("LATE"), std::string::npos) << entry.name;
    expect_victim_untouched();
}

class DetailDirNames : public OtherUsersTest {
protected:
    std::vector<std::string> serve_options() const override
    {
        return {"--trust-uid", std::to_string(kAttacker)};
    }
};

// The first module of a name used to get its detail directory whatever its
// uid: a trusted peer that registered a root module's name first made that
// module's dump vanish from every collection. Root's module of the name
// wins; the peer's gets none, and the manifest says whose name it shares.
TEST_F(DetailDirNames, ARootModuleKeepsItsDetailDirectoryFromAnotherUidOfItsName)
{
    UserProcess squatter(kAttacker, [&]() -> int {
        FakeModule m(paths_, "root/mod", kDetailOnly, [](FakeModule &f, const FakeModule::Event &) {
            f.complete(ts::svc::kDetailCompletion);
        });
        for (;;)
            ::pause();
    });
    wait_connected("root/mod");
    FakeModule root(paths_, "root/mod", kDetailOnly, [](FakeModule &m, const FakeModule::Event &e) {
        ts::test::write_file(e.body + "/details/root/mod/" + dump_name(59), "root's dump\n");
        m.complete(ts::svc::kDetailCompletion);
    });
    wait_connected("root/mod", 2);
    CollectRun run = collect({"--detail", "--timeout", "10"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::size_t dumps = 0;
    for (const auto &m : run.manifest["modules"]) {
        SCOPED_TRACE(m.dump());
        const auto &dump_files = m["events"][0]["dump_files"];
        if (m["uid"] == 0) {
            EXPECT_EQ(m["detail_dir"], "details/root/mod");
            ASSERT_EQ(dump_files.size(), 1u);
            EXPECT_EQ(
                ts::test::read_file(run.bundle + "/" + dump_files[0]["path"].get<std::string>()),
                "root's dump\n");
            ++dumps;
        } else {
            EXPECT_TRUE(m["detail_dir"].is_null());
            EXPECT_TRUE(dump_files.empty());
        }
    }
    EXPECT_EQ(dumps, 1u);
    const std::string warning = "no detail directory for module 'root/mod': a module of uid 0 of "
                                "the same name writes there";
    EXPECT_NE(std::find(run.manifest["warnings"].begin(), run.manifest["warnings"].end(), warning),
              run.manifest["warnings"].end())
        << run.manifest["warnings"].dump();
}

// A module of the service's own uid can still rename what is below its
// directory's parent: it swaps its directory, and then its files, for
// links to the victim as soon as inotify shows the service at work there.
// Run many times, with redaction, within a time bound.
TEST_F(DetailDirs, AModuleSwappingItsDirectoryForALinkDuringTheLastPassReachesNothing)
{
    constexpr int kRounds = 50;
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    const std::string victim = victim_dir_;
    // The swapper, as an attacker would write it: it reacts to the first
    // event in the directory and keeps replacing whatever appears.
    auto swapper = [&](const std::string &dir, int watch_fd) {
        const std::string away = dir + ".away";
        bool moved = false;
        char events[4096];
        while (!stop) {
            pollfd p{watch_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1 || ::read(watch_fd, events, sizeof events) <= 0)
                continue;
            if (!moved && ::rename(dir.c_str(), away.c_str()) == 0 &&
                ::symlink(victim.c_str(), dir.c_str()) == 0) {
                moved = true;
                ++swaps;
            }
            std::error_code ec;
            for (const auto &f : std::filesystem::directory_iterator(away, ec))
                if (f.is_regular_file(ec) && f.path().extension() == ".log" &&
                    ::rename(f.path().c_str(), (f.path().string() + ".old").c_str()) == 0)
                    (void)::symlink((victim + "/shadow").c_str(), f.path().c_str());
        }
        ::close(watch_fd);
    };
    std::mutex mu;
    std::vector<std::thread> swappers;
    FakeModule racer(
        paths_, "race/mod", kDetailOnly | 1u, [&](FakeModule &m, const FakeModule::Event &e) {
            if (e.type != ts::svc::kDetail) {
                m.output("basic from 10.1.2.3\n");
                m.complete(ts::svc::kBasicCompletion);
                return;
            }
            const std::string dir = e.body + "/details/race/mod";
            (void)ts::test::write_file(dir + "/" + dump_name(59), "detail from 10.1.2.3\n");
            int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ::inotify_add_watch(watch_fd, dir.c_str(), IN_ALL_EVENTS);
            {
                std::lock_guard<std::mutex> lock(mu);
                swappers.emplace_back(swapper, dir, watch_fd);
            }
            m.complete(ts::svc::kDetailCompletion);
        });
    wait_connected("race/mod");
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CollectRun run = collect({"--basic", "--detail", "--redact", "--timeout", "10"}, 30);
        stop = true;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (std::thread &t : swappers)
                t.join();
            swappers.clear();
        }
        stop = false;
        EXPECT_NE(run.exit, 1) << run.err;
        ASSERT_FALSE(run.bundle.empty()) << run.out << run.err;
        expect_victim_untouched();
        expect_no_secret_below(run.bundle);
        if (ts::test::exists(run.bundle + ".tar.gz"))
            expect_archive_clean(run.bundle + ".tar.gz");
        EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/race#mod/basic.txt"),
                  "basic from [IPV4-1]\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90));
    // The race is what the test is about: the swapper must have got in
    // before the service was done with the directory in most rounds.
    EXPECT_GE(swaps, kRounds / 2);
}

}  // namespace
}  // namespace ts::test::service
