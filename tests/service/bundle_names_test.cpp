// Bundles that others cannot take or read: in a shared output directory,
// names planted ahead of a collection are skipped and nothing is written
// through them; whatever the service's umask, bundles are 0700 and 0600 and
// so are the entries of their archive; a requester gets its bundle, and
// only where it may write itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "as_user.h"
#include "bundle/tarball.h"
#include "fake_module.h"
#include "kit/path_parts.h"
#include "kit/unix_socket.h"
#include "service_harness.h"

namespace ts::test::service {
namespace {

// Runs collections on a machine shared with other users and checks the type, owner and mode of
// everything they leave. All of that is read with lstat, which describes a link itself and not its
// target, so a planted link can't pass for the real directory or file. The directories and the
// service's options come first, then the module connects, then the collection runs; tests that
// need other options stop the service and start it again before the module is created. Setting
// owners and switching uids needs root.
struct stat lstat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The bundle names of the coming seconds, as the service makes them.
std::vector<std::string> coming_stems(int seconds)
{
    std::vector<std::string> stems;
    // One stem for each second from now on, in UTC: at 23:59:58 on 31 January 2024 the first would
    // be techsupport-20240131-235958 and the next end in 235959.
    std::time_t now = std::time(nullptr);
    for (int i = 0; i < seconds; ++i) {
        std::time_t t = now + i;
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        char text[64];
        std::strftime(text, sizeof text, "techsupport-%Y%m%d-%H%M%S", &utc);
        stems.emplace_back(text);
    }
    return stems;
}

class BundleNames : public OtherUsersTest {};

TEST_F(BundleNames, NamesPlantedInASharedOutputDirectoryAreSkippedAndNothingGoesThroughThem)
{
    const std::string shared = tmp_ / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // Set by chmod, since the umask applies to mkdir. The sticky bit gives the rules of /tmp:
    // anyone may create names, but an ordinary user may remove only its own.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim_dir = tmp_ / "victim";
    ASSERT_EQ(::mkdir(victim_dir.c_str(), 0755), 0);
    const std::string victim = victim_dir + "/shadow";
    ASSERT_TRUE(ts::test::write_file(victim, "root:secret\n", 0600));
    std::set<std::string> planted;
    // Four seconds, three numberings and six endings make 72 names, covering the finished and the
    // .partial form of the directory, archive and redaction map. The collection has to begin
    // within those seconds to meet them.
    for (const std::string &stem : coming_stems(4))
        for (const char *n : {"", "-2", "-3"})
            for (const char *suffix : {"", ".partial", ".tar.gz", ".tar.gz.partial",
                                       ".redaction.json", ".redaction.json.partial"})
                planted.insert(stem + n + suffix);
    // The links are made under the other uid so that they belong to it; the lambda's result
    // reports whether all of them could be laid.
    ASSERT_EQ(run_as(kAttacker,
                     [&] {
                         for (const std::string &name : planted) {
                             // Names for a directory point at a directory and names for a file at
                             // a file, so that a write through either would find a target of the
                             // fitting kind.
                             bool dir = name.find(".tar.gz") == std::string::npos &&
                                        name.find(".redaction") == std::string::npos;
                             if (::symlink(dir ? victim_dir.c_str() : victim.c_str(),
                                           (shared + "/" + name).c_str()) != 0)
                                 return 1;
                         }
                         return 0;
                     }),
              0);
    FakeModule m(paths_, "pkg/mod", 0, answer("text from 10.1.2.3\n"));
    wait_connected("pkg/mod");
    Process p({"collect", "--basic", "--detail", "--redact", "--out", shared}, tmp_.path(),
              tmp_ / "proc");
    ASSERT_EQ(p.wait(), 0) << p.err();
    std::string bundle = bundle_paths(p.out()).bundle;
    // The planted set holds bare names, so the directory part is cut off before the comparison.
    std::string name = ts::svc::name_of(bundle);
    EXPECT_EQ(planted.count(name), 0u) << name;
    EXPECT_EQ(lstat_of(bundle).st_uid, 0u);
    EXPECT_TRUE(S_ISDIR(lstat_of(bundle).st_mode));
    EXPECT_TRUE(S_ISREG(lstat_of(bundle + ".tar.gz").st_mode));
    EXPECT_TRUE(S_ISREG(lstat_of(bundle + ".redaction.json").st_mode));
    EXPECT_EQ(bundle_paths(p.out()).archive, bundle + ".tar.gz") << p.out();
    // The traps are as they were, and so is what they point at.
    for (const std::string &trap : planted) {
        // Still a link and still its planter's: the service has neither replaced the name nor
        // changed its owner.
        struct stat st = lstat_of(shared + "/" + trap);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << trap;
        EXPECT_EQ(st.st_uid, kAttacker) << trap;
    }
    EXPECT_EQ(ts::test::read_file(victim), "root:secret\n");
    EXPECT_EQ(lstat_of(victim).st_mode & 07777, 0600u);
    // Catches files created through a directory link, which would leave the victim file itself
    // untouched.
    EXPECT_EQ(files_below(victim_dir), std::vector<std::string>{"shadow"});
}

TEST_F(BundleNames, BundlesArePrivateWhateverTheServicesUmask)
{
    stop_service();
    // The service's command follows as "$@", with the last "sh" taken as $0. The umask survives
    // exec, and exec leaves the service in the shell's own process. With umask 0 nothing is
    // masked, so the private modes must come from the service itself.
    start_service_under({"/bin/sh", "-c", "umask 0 && exec \"$@\"", "sh"});
    FakeModule m(paths_, "pkg/mod", 0, answer("text\n"));
    wait_connected("pkg/mod");
    CollectRun run = collect({"--basic", "--detail", "--redact"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::size_t dirs = 0, files = 0;
    // Checked apart because the iterator below visits what is in the directory, not the directory
    // itself. The mask 07777 also covers the setuid, setgid and sticky bits.
    EXPECT_EQ(lstat_of(run.bundle).st_mode & 07777, 0700u);
    for (const auto &e : std::filesystem::recursive_directory_iterator(run.bundle)) {
        struct stat st = lstat_of(e.path());
        if (S_ISDIR(st.st_mode)) {
            ++dirs;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
        } else {
            ++files;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
            EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
        }
    }
    // modules/, its module, details/ down to the module's; output, dump
    // file and manifest at least.
    EXPECT_GE(dirs, 4u);
    // These lower bounds keep the loop above from passing on an empty bundle.
    EXPECT_GE(files, 3u);
    for (const char *beside : {".tar.gz", ".redaction.json"})
        EXPECT_EQ(lstat_of(run.bundle + beside).st_mode & 07777, 0600u) << beside;
    auto entries = ts::svc::read_archive(run.bundle + ".tar.gz");
    // The archive holds as many entries as the bundle has files; none is left out and directories
    // do not count.
    EXPECT_EQ(entries.size(), files);
    for (const auto &entry : entries)
        EXPECT_EQ(entry.mode, 0600u) << entry.name;
}

TEST_F(BundleNames, ATrustedUserGetsItsBundleAndOnlyWhereItMayWriteItself)
{
    stop_service();
    start_service({"--trust-uid", std::to_string(kTrusted)});
    FakeModule m(paths_, "pkg/mod", 0, answer("text\n"));
    wait_connected("pkg/mod");
    const std::string mine = tmp_ / "t-out";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    // Made by root and then given away: with mode 0755 only the new owner, besides root, may
    // create files in it.
    ASSERT_EQ(::chown(mine.c_str(), kTrusted, kTrusted), 0);
    // With Program{} the list is a full command line that begins with the binary, and the last
    // argument is the uid it runs under.
    Process ok(Process::Program{},
               {TECHSUPPORT_BIN, "collect", "--basic", "--detail", "--redact", "--out", mine},
               tmp_.path(), tmp_ / "proc", kTrusted);
    ASSERT_EQ(ok.wait(), 0) << ok.err();
    std::string bundle = bundle_paths(ok.out()).bundle;
    EXPECT_EQ(bundle.rfind(mine + "/techsupport-", 0), 0u) << ok.out();
    // The three results side by side; the loop adds everything below the directory, so ownership
    // is checked at every level.
    std::vector<std::string> all = {bundle, bundle + ".tar.gz", bundle + ".redaction.json"};
    for (const auto &e : std::filesystem::recursive_directory_iterator(bundle))
        all.push_back(e.path());
    for (const std::string &path : all) {
        struct stat st = lstat_of(path);
        // The service writes as root, so these files have to be handed over, group included, or
        // the requester could not read its own 0600 files.
        EXPECT_EQ(st.st_uid, kTrusted) << path;
        EXPECT_EQ(st.st_gid, kTrusted) << path;
    }
    // A directory it may not write (the scratch directory is root's).
    Process refused(Process::Program{},
                    {TECHSUPPORT_BIN, "collect", "--basic", "--out", tmp_.path()}, tmp_.path(),
                    tmp_ / "proc", kTrusted);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find("cannot write a bundle in " + tmp_.path() +
                                 ": uid 65533 may not create files in it"),
              std::string::npos)
        << refused.err();
    // Looks at the top level only, as t-out rightly holds the first bundle. A prefix test also
    // catches a leftover .partial name.
    for (const auto &e : std::filesystem::directory_iterator(tmp_.path()))
        EXPECT_NE(e.path().filename().string().rfind("techsupport-", 0), 0u) << e.path();
}

}  // namespace
}  // namespace ts::test::service
