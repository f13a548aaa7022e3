// The service's runtime directories below a temporary root that every user
// may write (as /tmp): a directory another user made or can write, or a
// link where a directory belongs, stops the service before it binds a
// socket or makes anything through it; the sockets and directories it
// makes have the modes it sets, whatever its umask.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "as_user.h"
#include "kit/unix_socket.h"
#include "service_harness.h"

namespace ts::test::service {
namespace {

class RuntimeDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test works with a half-made
        // root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as other users";
        root_ = tmp_ / "root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // shared, as /tmp is
        // Other uids must pass through the scratch directory to reach the shared root in it.
        ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp_ / "proc").c_str(), 0755), 0);
        // The target of the planted links. Root could write here in spite of the modes, so if the
        // service followed a link its traces would show in this directory.
        victim_ = tmp_ / "victim";
        ASSERT_EQ(::mkdir(victim_.c_str(), 0700), 0);
        ASSERT_TRUE(ts::test::write_file(victim_ + "/shadow", "root:secret\n", 0600));
    }
    // The exec replaces the shell, so a signal sent to this process reaches the service itself.
    // The binary's path travels as $0, which spares quoting it inside the script.
    std::unique_ptr<Process> serve(const std::string &umask = "022")
    {
        // The shell sets the umask the service starts with.
        return std::make_unique<Process>(
            Process::Program{},
            std::vector<std::string>{"/bin/sh", "-c", "umask " + umask + " && exec \"$0\" serve",
                                     TECHSUPPORT_BIN},
            root_, tmp_ / "proc");
    }
    void expect_victim_untouched()
    {
        EXPECT_EQ(ts::test::read_file(victim_ + "/shadow"), "root:secret\n");
        struct stat st {};
        ASSERT_EQ(::stat((victim_ + "/shadow").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The whole listing is compared, so a socket or directory created through a link shows up
        // as an extra name beside shadow.
        std::vector<std::string> entries;
        for (const auto &e : std::filesystem::directory_iterator(victim_))
            entries.push_back(e.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{"shadow"});
    }
    // The walk does not follow links to directories, so what was made behind one is left to
    // expect_victim_untouched. An error ends the walk instead of throwing.
    std::vector<std::string> sockets_below_root()
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_socket(ec))
                found.push_back(it->path());
        return found;
    }

    ts::test::TempDir tmp_;
    std::string root_, victim_;
};

// The chmod sets the exact mode, since the umask would turn a 0777 given to mkdir into 0755 under
// 022. The result is 0 or 1, so that it can serve as a child's exit status.
int make_dir(const std::string &dir, mode_t mode)
{
    return ::mkdir(dir.c_str(), mode) == 0 && ::chmod(dir.c_str(), mode) == 0 ? 0 : 1;
}

struct RefusedAtStart {
    const char *what;
    // Lays the trap below root, pointing at victim where it needs a target.
    std::function<void(const std::string &root, const std::string &victim)> plant;
    const char *refused;  // the directory named, below root
    // Must follow the refused path directly in the message, after one space.
    const char *why;
};

TEST_F(RuntimeDirs, ADirectoryAnotherUserControlsStopsTheServiceBeforeItBindsAnything)
{
    const std::vector<RefusedAtStart> cases = {
        {"mng made first by another user, with a link for the service to follow",
         [](const std::string &root, const std::string &victim) {
             // Root's mode 01777 lets any user create mng first. Making it under uid 65534 gives
             // it the owner that the refusal names.
             ASSERT_EQ(run_as(kAttacker,
                              [&] {
                                  return make_dir(root + "/mng", 0755) +
                                         ::symlink(victim.c_str(),
                                                   (root + "/mng/tech_support").c_str());
                              }),
                       0);
         },
         "mng", "belongs to uid 65534"},
        {"tech_support left writable by all without the sticky bit",
         [](const std::string &root, const std::string &) {
             ASSERT_EQ(make_dir(root + "/mng", 0755) + make_dir(root + "/mng/tech_support", 0777),
                       0);
         },
         "mng/tech_support", "may be written by others (mode 0777)"},
        {"tech_support replaced by a link",
         [](const std::string &root, const std::string &victim) {
             // Here mng belongs to root with a proper mode, so only the link below it can be the
             // cause of the refusal.
             ASSERT_EQ(make_dir(root + "/mng", 0755), 0);
             ASSERT_EQ(::symlink(victim.c_str(), (root + "/mng/tech_support").c_str()), 0);
         },
         "mng/tech_support", "is a symbolic link or no directory"},
        {"a link at dev_intell/net",
         [](const std::string &root, const std::string &victim) {
             std::filesystem::create_directories(root + "/mng/tech_support/dev_intell");
             ASSERT_EQ(
                 ::symlink(victim.c_str(), (root + "/mng/tech_support/dev_intell/net").c_str()), 0);
         },
         "mng/tech_support/dev_intell/net", "is a symbolic link or no directory"},
        {"exper_collect made first by another user",
         [](const std::string &root, const std::string &) {
             // This directory lies beside mng, not below it, so checking the mng tree alone would
             // miss it.
             ASSERT_EQ(run_as(kAttacker, [&] { return make_dir(root + "/exper_collect", 0755); }),
                       0);
         },
         "exper_collect", "belongs to uid 65534"},
        {"tech_collect left writable by all",
         [](const std::string &root, const std::string &) {
             std::filesystem::create_directories(root + "/mng/tech_support");
             ASSERT_EQ(make_dir(root + "/mng/tech_support/tech_collect", 0777), 0);
         },
         "mng/tech_support/tech_collect", "may be written by others (mode 0777)"},
    };
    for (const RefusedAtStart &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty root. remove_all deletes a planted link and not what it
        // points to, so the victim lives on for the next case.
        std::filesystem::remove_all(root_);
        ASSERT_EQ(make_dir(root_, 01777), 0);
        // An assertion that fails inside plant only leaves the lambda; the wrapper ends the test
        // before a service starts on a half-laid trap.
        ASSERT_NO_FATAL_FAILURE(c.plant(root_, victim_));
        auto service = serve();
        EXPECT_EQ(service->wait(10), 1);
        std::string err = service->err();
        // For the first case this looks for "refusing to start: ", the root's path, then "/mng
        // belongs to uid 65534".
        EXPECT_NE(err.find("refusing to start: " + root_ + "/" + c.refused + " " + c.why),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("then start the service again"), std::string::npos) << err;
        // The service must refuse before it binds, so not even a stale socket may be left below
        // the root.
        EXPECT_EQ(sockets_below_root(), std::vector<std::string>{});
        expect_victim_untouched();
    }
}

// Under any umask the service's directories are 0755 and its sockets 0666,
// made so at bind; other users can connect (and are then judged by their
// credentials) but cannot remove or replace a socket.
TEST_F(RuntimeDirs, ModesAreTheServicesWhateverItsUmaskAndOthersCannotRemoveTheSockets)
{
    // The two umasks err in opposite ways. Under 0 nothing is cut, so a mode that is too wide
    // would show; under 077 a directory asked for as 0755 would end as 0700 and a socket as 0600
    // at most.
    for (const char *umask : {"0", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        std::filesystem::remove_all(root_);
        ASSERT_EQ(make_dir(root_, 01777), 0);
        auto service = serve(umask);
        ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(root_);
        for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
            ::usleep(10000);
        // The names are appended without a separator, so dev_intell_dir has to end in a slash.
        for (const std::string &dir :
             {root_ + "/mng", paths.service_dir, paths.dev_intell_dir + "sys",
              paths.dev_intell_dir + "net"}) {
            struct stat st {};
            // lstat looks at the name itself, so a link to a directory with the right mode would
            // not pass.
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
            EXPECT_EQ(st.st_uid, 0u) << dir;
        }
        for (const std::string &socket :
             {paths.module_socket, paths.dump_socket, paths.control_socket}) {
            struct stat st {};
            ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << socket;
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << socket;
            EXPECT_EQ(st.st_mode & 07777, 0666u) << socket;
            // Removing a name takes write permission on its directory, which 0755 denies to
            // others. The child reports 0 for removed, 1 for EACCES and 2 for another error, so
            // only the expected refusal counts.
            int removed = run_as(kAttacker, [&] {
                return ::unlink(socket.c_str()) == 0 ? 0 : errno == EACCES ? 1 : 2;
            });
            EXPECT_EQ(removed, 1) << socket;
            // Connecting to a Unix socket takes write permission on it, which 0666 grants to every
            // user. This shows only that the connection is made, not that the uid is then served.
            int connected = run_as(kAttacker, [&] { return ts::svc::connect_to(socket) ? 0 : 1; });
            EXPECT_EQ(connected, 0) << socket;
        }
        // The service must be gone before the next umask is tried, as that round deletes the root
        // and binds the same paths again.
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(10), 0) << service->err();
    }
}

}  // namespace
}  // namespace ts::test::service
