// Files that peers register for collection are read only as the peer
// could read them itself: a trusted non-root user cannot make the root
// service copy a file it may not read, nor name files for another uid's
// module; links, hard links and files that another user left in a shared
// directory, or a directory another user owns on the way, are refused.
// Every refusal shows in the manifest with its reason.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "as_user.h"
#include "client/control_client.h"
#include "fake_module.h"
#include "kit/unix_socket.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

// Content of the root-only file. The test gives this text to no other file, so finding it in the
// bundle means the victim was read.
constexpr const char *kSecret = "root secret\n";

// Sends each line as a kTlvDump record of its own over one connection, and returns 1 on a failed
// connect or a short send. A 0 says only that the bytes went out, not that the service has handled
// them, so callers wait for its log before they collect.
int send_registrations(const ts::svc::RuntimePaths &paths, const std::vector<std::string> &lines)
{
    ts::unique_fd fd = ts::svc::connect_to(paths.dump_socket);
    if (!fd)
        return 1;
    for (const std::string &line : lines) {
        std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump, line);
        // MSG_NOSIGNAL turns a connection the service has closed into an error return; otherwise
        // SIGPIPE would kill the sender.
        if (::send(fd.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(tlv.size()))
            return 1;
    }
    return 0;
}

class RegisteredFiles : public OtherUsersTest {
protected:
    // Lets peers of the non-root uid kTrusted register; without this the service would not serve
    // the t/mod module below.
    std::vector<std::string> serve_options() const override
    {
        return {"--trust-uid", std::to_string(kTrusted)};
    }
    // Waits until the service logged that it took line from uid.
    void wait_logged(uid_t uid, const std::string &line)
    {
        std::string text = "registered by uid " + std::to_string(uid) + ": " + line;
        for (int i = 0; i < 500 && service_->err().find(text) == std::string::npos; ++i)
            ::usleep(10000);
        // A fatal assertion in a helper leaves only the helper, so callers wrap this in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. The loop above gives up after 500
        // pauses of 10 ms, about five seconds.
        ASSERT_NE(service_->err().find(text), std::string::npos) << service_->err();
    }
};

// One manifest entry to look for, found by module and file together, since the victim is
// registered for two modules. An empty reason or content means that this part is not checked.
struct Expected {
    std::string module;
    std::string file;
    std::string status;
    std::string reason;   // a part of it, for refusals
    std::string content;  // for files copied
};

// Two peers register paths, one collection runs, and each path's entry is compared with a table.
// The expected texts show the uids as numbers: 65533 is kTrusted and 65534 is kAttacker.
TEST_F(RegisteredFiles, AreReadWithTheRightsOfWhoRegisteredThemAndEveryRefusalIsReported)
{
    const std::string victim = tmp_ / "victim.txt";
    ASSERT_TRUE(ts::test::write_file(victim, kSecret, 0600));
    // The trusted user's own directory, its own log and a link it made.
    const std::string home = tmp_ / "t-home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // Root makes the directory and then gives it away, so that the child running as kTrusted can
    // create files in it.
    ASSERT_EQ(::chown(home.c_str(), kTrusted, kTrusted), 0);
    ASSERT_EQ(run_as(kTrusted,
                     [&] {
                         bool laid = ts::test::write_file(home + "/own.log", "its own log\n", 0600);
                         // Making a link does not open its target, so this uid can point one at a
                         // file it may not read.
                         laid =
                             laid && ::symlink(victim.c_str(), (home + "/link.log").c_str()) == 0;
                         return laid ? 0 : 1;
                     }),
              0);
    // A shared directory, as /tmp, where a root module's crash logs go and
    // where anyone may leave something under a name it expects.
    const std::string shared = tmp_ / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // A separate chmod, because the umask cuts the mode given to mkdir. The sticky bit lets
    // everyone add names here but not remove those of others.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string evil = shared + "/evil";
    ASSERT_EQ(
        run_as(kAttacker,
               [&] {
                   bool laid = ::symlink(victim.c_str(), (shared + "/crash-link.log").c_str()) == 0;
                   laid = laid && ts::test::write_file(shared + "/crash-theirs.log", "planted\n");
                   // A directory of uid 65534 inside the shared one. Its owner can swap what lies
                   // in it at any time, so inner.log must be refused for its directory.
                   laid = laid && ::mkdir(evil.c_str(), 0755) == 0;
                   laid = laid && ts::test::write_file(evil + "/inner.log", "attacker's\n");
                   return laid ? 0 : 1;
               }),
        0);
    // A hard link to the victim, as a kernel without protected hard links
    // lets anyone make.
    ASSERT_EQ(::link(victim.c_str(), (shared + "/crash-hard.log").c_str()), 0);
    // The only file in the shared directory that must be copied: root owns it, it has one name and
    // it is no link.
    ASSERT_TRUE(ts::test::write_file(shared + "/crash-mine.log", "root module's crash log\n"));
    // Leads back to the scratch directory, so dirlink/victim.txt ends in a regular file and only a
    // directory on the way is a link.
    ASSERT_EQ(::symlink(tmp_.path().c_str(), (tmp_ / "dirlink").c_str()), 0);

    // This module lives in the test process, which is root, so the service sees it under uid 0.
    FakeModule root_module(paths_, "root/mod", 0x1, answer("root basic\n"));
    wait_connected("root/mod");
    // The victim is named twice for different refusals: for t/mod the registering uid cannot read
    // the file, and for root/mod that uid is not the module's. The last line is the one that gets
    // copied.
    const std::vector<std::string> trusted_lines = {
        victim + ",t/mod",
        victim + ",root/mod",
        home + "/link.log,t/mod",
        home + "/own.log,t/mod",
    };
    UserProcess trusted(kTrusted, [&] {
        FakeModule m(paths_, "t/mod", 0x1, answer("t basic\n"));
        if (send_registrations(paths_, trusted_lines) != 0)
            return 1;
        // The child must stay here during the collection: returning would destroy its module, and
        // its pid is part of an expected reason.
        for (;;)
            ::pause();
    });
    wait_connected("t/mod");
    // The lines go out in order over one connection, so the log entry of the last one stands for
    // all of them.
    ASSERT_NO_FATAL_FAILURE(wait_logged(kTrusted, trusted_lines.back()));
    // Root registers these for its own module, so the uids agree and each outcome depends on the
    // path alone: a link at the end, a second name, another owner, a directory of another user, or
    // a linked directory on the way.
    const std::vector<std::string> root_lines = {
        shared + "/crash-link.log,root/mod",   shared + "/crash-hard.log,root/mod",
        shared + "/crash-theirs.log,root/mod", shared + "/crash-mine.log,root/mod",
        evil + "/inner.log,root/mod",          tmp_ / "dirlink/victim.txt,root/mod",
    };
    ASSERT_EQ(send_registrations(paths_, root_lines), 0);
    ASSERT_NO_FATAL_FAILURE(wait_logged(0, root_lines.back()));

    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<Expected> expected = {
        {"t/mod", victim, "refused", "not readable by uid 65533 (Permission denied)", ""},
        {"root/mod", victim, "refused",
         "registered by uid 65533 (pid " + std::to_string(trusted.pid()) +
             "), not by the module's uid 0",
         ""},
        {"t/mod", home + "/link.log", "refused", "a symbolic link", ""},
        {"t/mod", home + "/own.log", "copied", "", "its own log\n"},
        {"root/mod", shared + "/crash-link.log", "refused", "a symbolic link", ""},
        {"root/mod", shared + "/crash-hard.log", "refused",
         "in a directory others may write, and it has 2 names (hard links)", ""},
        {"root/mod", shared + "/crash-theirs.log", "refused",
         "in a directory others may write, and it belongs to uid 65534, not to uid 0", ""},
        {"root/mod", shared + "/crash-mine.log", "copied", "", "root module's crash log\n"},
        {"root/mod", evil + "/inner.log", "refused", evil + " belongs to uid 65534", ""},
        {"root/mod", tmp_ / "dirlink/victim.txt", "refused",
         tmp_ / "dirlink" + " is a symbolic link or no directory", ""},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.module + " " + e.file);
        nlohmann::json module = run.module(e.module), entry;
        // The kind is compared too, because a module's file list also holds entries that nobody
        // registered.
        for (const auto &f : module["files"])
            if (f["kind"] == "registered" && f["source"] == e.file)
                entry = f;
        // The entry stays null when no file matched, so a path that was dropped silently fails
        // here with the whole module printed.
        ASSERT_TRUE(entry.is_object()) << module.dump(2);
        EXPECT_EQ(entry["status"], e.status);
        if (!e.reason.empty()) {
            // An absent reason becomes an empty string, which does not contain the expected part,
            // so the check fails instead of throwing.
            EXPECT_NE(entry.value("reason", "").find(e.reason), std::string::npos) << entry.dump();
        }
        if (!e.content.empty()) {
            EXPECT_EQ(ts::test::read_file(run.bundle + "/" + entry["path"].get<std::string>()),
                      e.content);
        }
    }
    // Collecting must leave the victim as it was, in content and in mode. The mask 07777 drops the
    // file type bits from st_mode.
    EXPECT_EQ(ts::test::read_file(victim), kSecret);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Looks at the content of the files in the bundle rather than at the manifest, so a copy that
    // no entry mentions would be found as well.
    for (const std::string &f : files_below(run.bundle))
        EXPECT_EQ(ts::test::read_file(run.bundle + "/" + f).value_or("").find(kSecret),
                  std::string::npos)
            << f;
}

}  // namespace
}  // namespace ts::test::service

namespace ts::test::service {
namespace {

// A service that is not root cannot take another uid: it refuses the files
// of a module of another uid, and says why, instead of reading them with
// its own rights; and it cannot hand that module a detail directory.
TEST(RegisteredFilesNonRootService, FilesOfAnotherUidAreRefusedWithTheReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the service as another user";
    ts::test::TempDir tmp;
    // The service and the module run under two other uids here, and both must be able to pass
    // through this directory.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string root = tmp / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    // The root directory was made above, so EEXIST is accepted for it; only the output directory
    // is new.
    for (const std::string &dir : {root, tmp / "out"})
        ASSERT_TRUE(::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST);
    // The service runs as kTrusted and must be able to create its runtime directories below this
    // root.
    ASSERT_EQ(::chown(root.c_str(), kTrusted, kTrusted), 0);
    ASSERT_EQ(::chown((tmp / "out").c_str(), kTrusted, kTrusted), 0);
    const std::string theirs = tmp / "theirs.log";
    // Mode 0644 means the service could read the file with its own rights. The refusal must
    // therefore come from the differing uids and not from a failed open.
    ASSERT_TRUE(ts::test::write_file(theirs, "readable by all\n", 0644));
    ASSERT_EQ(::chown(theirs.c_str(), kAttacker, kAttacker), 0);
    ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(root);
    Process service(Process::Program{},
                    {TECHSUPPORT_BIN, "serve", "--trust-uid", std::to_string(kAttacker)}, root,
                    tmp / "proc", kTrusted);
    for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
        ::usleep(10000);
    // Mask 0x3 covers detail as well as basic, to go with the --detail collection that must warn
    // about the missing directory.
    UserProcess other(kAttacker, [&] {
        FakeModule m(paths, "other/mod", 0x3, answer("other\n"));
        if (send_registrations(paths, {theirs + ",other/mod"}) != 0)
            return 1;
        for (;;)
            ::pause();
    });
    for (int i = 0; i < 500 && service.err().find(theirs + ",other/mod") == std::string::npos; ++i)
        ::usleep(10000);
    // Runs under the service's uid, which also owns the output directory.
    Process collect(Process::Program{},
                    {TECHSUPPORT_BIN, "collect", "--basic", "--detail", "--out", tmp / "out"}, root,
                    tmp / "proc", kTrusted);
    // Refused files do not fail the run: the exit status stays 0 and the manifest carries the
    // refusals.
    EXPECT_EQ(collect.wait(), 0) << collect.err();
    nlohmann::json manifest = read_json(bundle_paths(collect.out()).bundle + "/manifest.json");
    ASSERT_TRUE(manifest.is_object()) << collect.out() << collect.err();
    // The registered file, and the module's runtime files as a whole.
    nlohmann::json module = manifest["modules"][0];
    ASSERT_EQ(module["files"].size(), 2u) << module.dump(2);
    for (const auto &f : module["files"]) {
        EXPECT_EQ(f["status"], "refused");
        EXPECT_EQ(f["reason"],
                  "the service runs as uid 65533, not as root, and cannot read as uid 65534");
    }
    EXPECT_EQ(module["files"][0]["source"], theirs);
    EXPECT_EQ(module["files"][1]["kind"], "runtime");
    // The warning is searched for in the whole list, so its position and other warnings do not
    // matter.
    bool warned = false;
    for (const auto &w : manifest["warnings"])
        warned = warned ||
                 w == "no detail directory for module 'other/mod': the service is not root and "
                      "cannot hand one to uid 65534";
    EXPECT_TRUE(warned) << manifest["warnings"].dump();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10), 0) << service.err();
}

// The shared list is root's, and so are its lines: a trusted peer that
// registers a root module's name must not get, read with root's rights, a
// root-only file that the root module listed there.
TEST(RegisteredFilesSharedList, ALineOfRootsListGoesOnlyToRootsModuleOfItsName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ts::test::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0700), 0);
    const std::string secret = tmp / "shadow";
    // Root can read this file and uid 65534 cannot, so a copy made for that uid's module could
    // only come from root's rights.
    ASSERT_TRUE(ts::test::write_file(secret, "root:secret-hash:\n", 0600));
    ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(tmp.path());
    // The service runs as root and admits uid 65534 as a peer, which lets that uid register a
    // module under root's name.
    Process service(Process::Program{},
                    {TECHSUPPORT_BIN, "serve", "--trust-uid", std::to_string(kAttacker)},
                    tmp.path(), tmp / "proc");
    for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
        ::usleep(10000);
    // Written by this root process, so the list belongs to uid 0. A line holds a path and a module
    // name but no uid, so by name alone it fits both modules below.
    ASSERT_TRUE(ts::test::write_file(paths.dump_list, secret + ",root/mod\n", 0644));
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    UserProcess squatter(kAttacker, [&]() -> int {
        FakeModule m(paths, "root/mod", 0x1, answer("theirs\n"));
        for (;;)
            ::pause();
    });
    FakeModule root(paths, "root/mod", 0x1, answer("root's\n"));
    // Both modules must be registered before the collection starts. They share a name, so the
    // count of records is what shows that the second did not replace the first.
    bool both = false;
    for (int i = 0; i < 500 && !both; ++i, ::usleep(10000))
        both = ts::svc::fetch_modules(paths).size() == 2;
    ASSERT_TRUE(both) << service.err();
    Process collect(Process::Program{},
                    {TECHSUPPORT_BIN, "collect", "--basic", "--out", tmp / "out"}, tmp.path(),
                    tmp / "proc");
    EXPECT_EQ(collect.wait(), 0) << collect.err();
    const std::string bundle = bundle_paths(collect.out()).bundle;
    nlohmann::json manifest = read_json(bundle + "/manifest.json");
    ASSERT_TRUE(manifest.is_object()) << collect.out() << collect.err();
    ASSERT_EQ(manifest["modules"].size(), 2u);
    for (const auto &m : manifest["modules"]) {
        SCOPED_TRACE(m.dump());
        ASSERT_GE(m["files"].size(), 1u);
        const auto &f = m["files"][0];
        EXPECT_EQ(f["source"], secret);
        EXPECT_EQ(f["via"], "list");
        // The names are equal, so only the uid tells root's module from the other one.
        if (m["uid"] == 0) {
            EXPECT_EQ(f["status"], "copied");
        } else {
            EXPECT_EQ(f["status"], "refused");
            EXPECT_EQ(f["reason"], "in the shared list of uid 0, not of the module's uid 65534");
            // The path key is still there but holds null: nothing was put in the bundle for this
            // entry.
            EXPECT_TRUE(f["path"].is_null());
        }
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10), 0) << service.err();
}

// A service that is not root but was given a read capability (by its unit,
// or left ambient by whoever started it) must not read with it what its
// uid may not: a module of its own uid names a root-only file and gets it
// refused, while that module's own file still comes.
TEST(RegisteredFilesNonRootService, ACapabilityItWasGivenReadsNoFileItsUidCannot)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv(1) to start the service with a capability";
    ts::test::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string root = tmp / "root", out = tmp / "out";
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    // Service, module and collection all run as uid 65534 in this test, so that uid must own both
    // directories.
    for (const std::string &dir : {root, out}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), kAttacker, kAttacker), 0);
    }
    const std::string secret = tmp / "shadow", own = tmp / "own.log";
    // Both files have mode 0600 and differ in owner: this one stays root's, the next goes to uid
    // 65534. The service's uid alone may thus open only the second.
    ASSERT_TRUE(ts::test::write_file(secret, "root:secret-hash:\n", 0600));
    ASSERT_TRUE(ts::test::write_file(own, "the module's own\n", 0600));
    ASSERT_EQ(::chown(own.c_str(), kAttacker, kAttacker), 0);
    ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(root);
    const std::string uid = std::to_string(kAttacker);
    // A capability must be in the inheritable set to become ambient, and the ambient set is what
    // survives the exec of a plain binary by a non-root uid. With dac_read_search the kernel skips
    // read permission checks, so a plain open of the root-only file would succeed. No --trust-uid
    // is needed, as the module has the service's own uid.
    Process service(Process::Program{},
                    {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                     "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search",
                     TECHSUPPORT_BIN, "serve"},
                    root, tmp / "proc");
    for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
        ::usleep(10000);
    UserProcess module(kAttacker, [&] {
        FakeModule m(paths, "its/mod", 0x1, answer("mod\n"));
        if (send_registrations(paths, {secret + ",its/mod", own + ",its/mod"}) != 0)
            return 1;
        for (;;)
            ::pause();
    });
    // The module's own file is sent second, so once it is logged the root-only one has been taken
    // too.
    for (int i = 0; i < 500 && service.err().find(own + ",its/mod") == std::string::npos; ++i)
        ::usleep(10000);
    Process collect(Process::Program{}, {TECHSUPPORT_BIN, "collect", "--basic", "--out", out}, root,
                    tmp / "proc", kAttacker);
    EXPECT_EQ(collect.wait(), 0) << collect.err();
    const std::string bundle = bundle_paths(collect.out()).bundle;
    nlohmann::json manifest = read_json(bundle + "/manifest.json");
    ASSERT_TRUE(manifest.is_object()) << collect.out() << collect.err();
    std::map<std::string, nlohmann::json> by_source;
    for (const auto &f : manifest["modules"][0]["files"])
        by_source[f["source"]] = f;
    // Checked before the lookups because operator[] on a map would insert a null entry for a
    // missing source and hide the real failure.
    ASSERT_EQ(by_source.count(secret), 1u) << manifest["modules"].dump(2);
    EXPECT_EQ(by_source[secret]["status"], "refused") << by_source[secret].dump();
    // Permission denied is the answer for the bare uid, although the capability held by the
    // process would have allowed the read.
    EXPECT_EQ(by_source[secret]["reason"], "not readable by uid 65534 (Permission denied)");
    EXPECT_TRUE(by_source[secret]["path"].is_null());
    ASSERT_EQ(by_source.count(own), 1u);
    EXPECT_EQ(by_source[own]["status"], "copied") << by_source[own].dump();
    EXPECT_EQ(ts::test::read_file(bundle + "/" + by_source[own]["path"].get<std::string>()),
              "the module's own\n");
    // Goes through the manifest's top-level file list and searches by content, so the root-only
    // text is also found under another module or name.
    for (const auto &f : manifest["files"])
        EXPECT_EQ(ts::test::read_file(bundle + "/" + f["path"].get<std::string>())
                      .value_or("")
                      .find("secret-hash"),
                  std::string::npos)
            << f["path"];
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10), 0) << service.err();
}

}  // namespace
}  // namespace ts::test::service
