// The example module, run as root, keeps its own files in a directory of
// its own and never follows a link that another user (65534) planted where
// it writes: the victim file keeps its content and mode. It makes the
// device's storage directories only with --storage, and --help is no error.
// Registered with a service, its name is what the bash completion offers
// for --module.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "program_run.h"
#include "sandbox.h"
#include "test_files.h"

namespace ts::test::tools {
namespace {

// Runs fn as the unprivileged user, in a child; true when it succeeded.
bool as_nobody(const std::function<bool()> &fn)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(::setresgid(kNobody, kNobody, kNobody) == 0 &&
                        ::setresuid(kNobody, kNobody, kNobody) == 0 && fn()
                    ? 0
                    : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A file of root's that the other user wants changed, laid below dir.
struct Victim {
    explicit Victim(const ts::test::TempDir &dir)
        : path(dir / "victim"), laid(ts::test::write_file(path, "victim\n", 0644))
    {
    }
    std::string path;
    bool laid;
    void expect_untouched(const std::string &why) const
    {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << why;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << why;
        EXPECT_EQ(ts::test::read_file(path), "victim\n") << why;
    }
};

ProgramRun example_module(const std::vector<std::string> &args, const std::string &tmpdir,
                          int timeout_s = 10)
{
    std::vector<std::string> argv = {EXAMPLE_MODULE_BIN, "--name", "ex#files", "--storage"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = {"TMPDIR=" + tmpdir};
    options.timeout_s = timeout_s;
    return run_program(argv, options);
}

TEST(ExampleModule, RefusesADirectoryOrFileThatAnotherUserCouldHavePlanted)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ts::test::TempDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        Victim victim(scratch);
        ASSERT_TRUE(victim.laid);
        std::string shared = scratch / "shared";  // as /tmp is
        ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        std::string own = scratch / "own";
        ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);

        const struct {
            const char *what;
            std::string dir;
            std::function<bool()> plant;  // as the unprivileged user, unless root_plants
            bool root_plants;
            const char *refusal;
        } cases[] = {
            {"a link where the directory goes", shared + "/link",
             [&] { return ::symlink(scratch.path().c_str(), (shared + "/link").c_str()) == 0; },
             false, "link: Not a directory"},
            {"a directory of the other user's", shared + "/theirs",
             [&] {
                 return ::mkdir((shared + "/theirs").c_str(), 0755) == 0 &&
                        ::symlink(victim.path.c_str(), (shared + "/theirs/state.log").c_str()) == 0;
             },
             false, "not a directory of this module's own"},
            {"a directory that everybody may write", shared,
             [&] { return ::symlink(victim.path.c_str(), (shared + "/state.log").c_str()) == 0; },
             false, "not a directory of this module's own"},
            {"a link left in its own directory", own,
             [&] { return ::symlink(victim.path.c_str(), (own + "/state.log").c_str()) == 0; },
             true, "not a regular file of this module's own"},
        };
        for (const auto &c : cases) {
            ASSERT_TRUE(c.root_plants ? c.plant() : as_nobody(c.plant)) << c.what;
            ProgramRun run = example_module({"--dir", c.dir, "--dump-file-early", "state.log"},
                                            scratch.path(), 5);
            EXPECT_EQ(run.exit, 1) << c.what;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.what << ": " << run.err;
            victim.expect_untouched(c.what);
        }
    });
}

// Without --dir, the module makes a new directory of its own below TMPDIR,
// under a name nobody could have guessed to plant links at.
TEST(ExampleModule, MakesItsOwnPrivateDirectoryByDefault)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ts::test::TempDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 01777), 0);
        Victim victim(scratch);
        ASSERT_TRUE(victim.laid);
        ASSERT_TRUE(as_nobody(
            [&] { return ::symlink(victim.path.c_str(), (scratch / "state.log").c_str()) == 0; }));
        // It keeps running, waiting for a service: stopped after a while.
        ProgramRun run = example_module({"--dump-file", "state.log"}, scratch.path(), 2);
        std::string prefix = "files in " + scratch.path() + "/techsupport-example-";
        ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out << run.err;
        std::string dir = run.out.substr(9, run.out.find('\n') - 9);
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((dir + "/state.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(ts::test::read_file(dir + "/state.log").value_or("").find("example module state"),
                  std::string::npos);
        victim.expect_untouched("a link at the old, guessable name");
    });
}

TEST(ExampleModule, HelpIsNoErrorAndABadOptionIs)
{
    ProgramRun help = run_program({EXAMPLE_MODULE_BIN, "--help"});
    EXPECT_EQ(help.exit, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(" [--storage]\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    ProgramRun bad = run_program({EXAMPLE_MODULE_BIN, "--frobnicate"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("usage: ", 0), 0u) << bad.err;
}

// Registration sets up the device's storage table, which makes the storage
// directories where they are missing: as root on a machine that is no
// device, the module registers only when asked to make them.
TEST(ExampleModule, MakesTheStorageDirectoriesOnlyWithStorage)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        const char *const made_by_registration[] = {"/data", "/data2", "/install"};
        for (const char *dir : made_by_registration)
            ::rmdir(dir);
        if (ts::test::exists("/data"))
            GTEST_SKIP() << "this machine's /data is not empty";
        ts::test::TempDir scratch;
        RunOptions options;
        options.env = {"TMPDIR=" + scratch.path()};
        options.timeout_s = 5;
        ProgramRun refused = run_program({EXAMPLE_MODULE_BIN, "--name", "ex#plain"}, options);
        EXPECT_EQ(refused.exit, 1);
        EXPECT_NE(refused.err.find("would make here: /data /data2 /install"), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("run it with --storage"), std::string::npos) << refused.err;
        for (const char *dir : made_by_registration)
            EXPECT_FALSE(ts::test::exists(dir)) << dir << " made without --storage";

        // Asked, it registers and waits for a service until it is stopped.
        options.timeout_s = 2;
        ProgramRun asked =
            run_program({EXAMPLE_MODULE_BIN, "--name", "ex#storage", "--storage"}, options);
        EXPECT_EQ(asked.exit, -1) << asked.err;
        for (const char *dir : made_by_registration)
            EXPECT_TRUE(ts::test::exists(dir)) << dir << " not made with --storage";
    });
}

// The completion offers for --module the names that the service below
// $TMPDIR lists, and nothing when no service answers there.
TEST(ExampleModule, ItsNameIsCompletedForModuleOnceRegistered)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ts::test::TempDir scratch;
        const std::string &tmpdir = scratch.path();
        const std::string complete = std::string("source ") + COMPLETION +
                                     "\nCOMP_WORDS=(" TECHSUPPORT_BIN
                                     " collect --basic --module \"$1\")\n"
                                     "COMP_CWORD=4; _techsupport; echo \"${COMPREPLY[*]}\"\n";
        RunOptions options;
        options.env = {"TMPDIR=" + tmpdir};
        ProgramRun none = run_program({"/bin/bash", "-c", complete, "complete", ""}, options);
        EXPECT_EQ(none.out, "\n") << "offered with no service: " << none.out;

        const std::string script =
            "trap 'kill $(jobs -p) 2> /dev/null' EXIT\n" TECHSUPPORT_BIN " serve &\n"
            "for name in board#sensors board#fans net#links; do " EXAMPLE_MODULE_BIN
            " --storage --name $name > /dev/null & done\n"
            "for i in $(seq 100); do [ $(" TECHSUPPORT_BIN
            " modules --json 2> /dev/null | grep -c '\"name\"') -eq 3 ] && break; sleep 0.1; done\n"
            "for word in '' bo net/ x; do bash -c \"$0\" complete \"$word\"; done\n";
        options.timeout_s = 30;
        ProgramRun run = run_program({"/bin/bash", "-c", script, complete}, options);
        EXPECT_EQ(run.out,
                  "board/fans board/sensors net/links\nboard/fans board/sensors\nnet/links\n\n")
            << run.err;
    });
}

}  // namespace
}  // namespace ts::test::tools
