// What the bundle gathers besides the modules' answers: registered files,
// experience-collection and device-intelligence files, and redaction.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fake_module.h"
#include "kit/unix_socket.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

// Runs whole collections against a service and compares the manifest's file entries with what lies
// on disk in the bundle. Each test lays its inputs in the scratch directory, connects fake modules
// and waits for them before it collects, since the modules and the service work side by side with
// the test. Registered files reach the service by socket or by the shared list, while the other
// inputs are found by their place under the service's own directories. The manifest entries are
// then looked up by source path, and the copies are read back byte for byte.
class BundleFiles : public ServiceTest {
protected:
    // Indexes one module's manifest entries by the path each file came from, so that the order in
    // the manifest does not matter. When a source is listed twice, the later entry replaces the
    // earlier one.
    std::map<std::string, nlohmann::json> files_of(const CollectRun &run, const std::string &module)
    {
        std::map<std::string, nlohmann::json> out;
        nlohmann::json m = run.module(module);
        // A module without a "files" member yields a null here, which iterates zero times, so the
        // result is an empty map and not an exception.
        for (const auto &f : m["files"])
            out[f["source"].get<std::string>()] = f;
        return out;
    }
};

TEST_F(BundleFiles, RegisteredFilesAreCopiedUnderTheirModule)
{
    std::string data = tmp_ / "data";
    ::mkdir(data.c_str(), 0755);
    ASSERT_TRUE(ts::test::write_file(data + "/core.log", "core contents\n"));
    ASSERT_TRUE(ts::test::write_file(data + "/listed.log", "from the shared list\n"));
    // The link's target is a file that is itself copied, so a refusal can only come from the link
    // and not from what it points at.
    ASSERT_EQ(::symlink((data + "/core.log").c_str(), (data + "/link.log").c_str()), 0);
    FakeModule m(paths_, "pkg/mod", 0x1, answer("x"));
    FakeModule other(paths_, "other/mod", 0x1, answer("y"));
    wait_connected("pkg/mod");
    wait_connected("other/mod");
    // Each line is "path,module". The set covers an ordinary file, an absent one, a relative path,
    // a path with "..", a link, the same file for a second module, and a repeat of the first line.
    register_on_socket({data + "/core.log,pkg/mod", data + "/missing.log,pkg/mod",
                        "relative.log,pkg/mod", data + "/../data/core.log,pkg/mod",
                        data + "/link.log,pkg/mod", data + "/core.log,other/mod",
                        data + "/core.log,pkg/mod"});
    // The service handles registrations at its own pace, so the test waits for its log to show the
    // link's line before it goes on.
    ASSERT_NO_FATAL_FAILURE(wait_logged(data + "/link.log,pkg/mod"));
    // The second line names the scratch directory itself, which exists but is a directory, to get
    // the status "not_regular".
    ASSERT_TRUE(ts::test::write_file(paths_.dump_list,
                                     data + "/listed.log,pkg/mod\n" + tmp_.path() + ",pkg/mod\n"));
    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    auto files = files_of(run, "pkg/mod");
    // In the bundle the module's "/" becomes "#" and the whole absolute source path is kept below
    // files/: with data at /tmp/x/data, core.log lands in
    // modules/pkg#mod/files/tmp/x/data/core.log.
    const std::string dir = "modules/pkg#mod/files" + data;
    // Each value holds via, status and path in the bundle; an empty path means that nothing was
    // copied. The path with ".." starts with "/" and would resolve to core.log, yet it gets the
    // same status as a relative one.
    const std::map<std::string, std::tuple<std::string, std::string, std::string>> expected = {
        {data + "/core.log", {"socket", "copied", dir + "/core.log"}},
        {data + "/link.log", {"socket", "refused", ""}},
        {data + "/listed.log", {"list", "copied", dir + "/listed.log"}},
        {data + "/missing.log", {"socket", "missing", ""}},
        {"relative.log", {"socket", "not_absolute", ""}},
        {data + "/../data/core.log", {"socket", "not_absolute", ""}},
        {tmp_.path(), {"list", "not_regular", ""}},
    };
    ASSERT_EQ(files.count(data + "/core.log"), 1u) << run.module("pkg/mod").dump(2);
    for (const auto &[source, want] : expected) {
        const auto &[via, status, path] = want;
        // Must come before the lookups below: operator[] on a map would insert a null entry for an
        // absent source and blur the failure.
        ASSERT_EQ(files.count(source), 1u) << source;
        EXPECT_EQ(files[source]["via"], via) << source;
        EXPECT_EQ(files[source]["status"], status) << source;
        if (!path.empty()) {
            EXPECT_EQ(files[source]["path"], path) << source;
        }
    }
    EXPECT_EQ(ts::test::read_file(run.bundle + "/" + dir + "/core.log"), "core contents\n");
    EXPECT_EQ(ts::test::read_file(run.bundle + "/" + dir + "/listed.log"),
              "from the shared list\n");
    // A file registered for two modules is copied once under each, so neither module's directory
    // depends on the other's.
    EXPECT_EQ(files_of(run, "other/mod")[data + "/core.log"]["path"],
              "modules/other#mod/files" + data + "/core.log");
}

// Anyone who may write the shared list could name any file for a root
// service to copy: a list that is not root's or the service's, that others
// may write, or that is a link, is not read.
TEST_F(BundleFiles, ASharedListAnotherUserCouldHaveWrittenIsIgnored)
{
    // A regular file that could be copied, so a list that was read after all would show up as an
    // entry in the module's files.
    ASSERT_TRUE(ts::test::write_file(tmp_ / "secret", "secret\n"));
    const std::string line = tmp_ / "secret" + ",pkg/mod\n";
    // One way to lay an unacceptable list: lay puts it in place, and warning is a part of the text
    // the manifest must give as the reason.
    struct Case {
        const char *what;
        std::function<void()> lay;
        const char *warning;
    };
    const std::vector<Case> cases = {
        {"writable by others",
         [&] {
             ASSERT_TRUE(ts::test::write_file(paths_.dump_list, line));
             // The mode is set by chmod because the umask would take bits away from a mode given
             // at creation.
             ASSERT_EQ(::chmod(paths_.dump_list.c_str(), 0666), 0);
         },
         "writable by others"},
        {"owned by another user",
         [&] {
             ASSERT_TRUE(ts::test::write_file(paths_.dump_list, line));
             // Giving a file to another uid needs root, so this case relies on the test running as
             // root.
             ASSERT_EQ(::chown(paths_.dump_list.c_str(), 65534, 65534), 0);
         },
         "owned by another user than root or the service's"},
        {"a link to a list elsewhere",
         [&] {
             ASSERT_TRUE(ts::test::write_file(tmp_ / "elsewhere", line));
             ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), paths_.dump_list.c_str()), 0);
         },
         "not a regular file"},
    };
    FakeModule m(paths_, "pkg/mod", 0x1, answer("x"));
    wait_connected("pkg/mod");
    for (const Case &c : cases) {
        // The list of the previous case is removed first, as symlink() fails on a name that
        // exists. In the first round there may be nothing to remove, and the result of unlink is
        // not looked at.
        SCOPED_TRACE(c.what);
        ::unlink(paths_.dump_list.c_str());
        // A failed ASSERT inside the lambda only returns from the lambda; this wrapper is what
        // ends the test then.
        ASSERT_NO_FATAL_FAILURE(c.lay());
        CollectRun run = collect({"--basic"});
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_TRUE(run.module("pkg/mod")["files"].empty()) << run.module("pkg/mod").dump();
        // Exactly one warning, so a list left over from an earlier case or a second complaint
        // would fail here.
        ASSERT_EQ(run.manifest["warnings"].size(), 1u) << run.manifest["warnings"].dump();
        EXPECT_NE(run.manifest["warnings"][0].get<std::string>().find(c.warning), std::string::npos)
            << run.manifest["warnings"][0];
    }
}

TEST_F(BundleFiles, ExperienceCollectionAndDeviceIntelligenceFilesComeAlong)
{
    const std::string exper = paths_.exper_collect_dir;
    // The last directory has no package level: it belongs to a module named plain "mod", whose
    // files must not be mixed with those of "pkg/mod".
    for (const char *dir : {"/20240130/pkg/mod", "/20240131/pkg/mod", "/20240131/mod"})
        std::filesystem::create_directories(exper + dir);
    std::filesystem::create_directories(paths_.service_dir + "/tech_collect");
    for (const char *date : {"20240130", "20240131"})
        ASSERT_TRUE(ts::test::write_file(exper + "/" + date + "/pkg/mod/1.txt",
                                         std::string("texts of ") + date));
    ASSERT_TRUE(ts::test::write_file(exper + "/20240131/pkg/mod/2.txt", "second"));
    // Lies in the right directory but lacks the .txt ending, so it must stay out.
    ASSERT_TRUE(ts::test::write_file(exper + "/20240131/pkg/mod/notes", "not a collection file"));
    ASSERT_TRUE(ts::test::write_file(tmp_ / "elsewhere", "must not follow"));
    // Named like a collection file, so being a link is the only ground for leaving it out.
    ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), (exper + "/20240131/pkg/mod/3.txt").c_str()),
              0);
    ASSERT_TRUE(ts::test::write_file(exper + "/20240131/mod/1.txt", "another module's"));
    // The log's name carries only the last part of the module's name, and the bundle holds it as
    // collect_log.txt.
    ASSERT_TRUE(
        ts::test::write_file(paths_.service_dir + "/tech_collect/.mod.txt", "collection log"));
    // The 20 characters of text replace 20 zero bytes, so the size stays 15150. A copy that
    // stopped at the first zero byte would hold 20 bytes and fail the comparison below.
    std::string ring(15150, '\0');
    ring.replace(0, 20, "Jan 31 23:59:59 up\r\n");
    ASSERT_TRUE(ts::test::write_file(paths_.dev_intell_dir + "sys/mod", ring));
    ASSERT_TRUE(ts::test::write_file(paths_.dev_intell_dir + "net/mod", "net record"));
    FakeModule m(paths_, "pkg/mod", 0x1, answer("x"));
    wait_connected("pkg/mod");
    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::string dir = run.bundle + "/modules/pkg#mod/";
    EXPECT_EQ(ts::test::read_file(dir + "exper_collect/20240130/1.txt"), "texts of 20240130");
    EXPECT_EQ(ts::test::read_file(dir + "exper_collect/20240131/1.txt"), "texts of 20240131");
    EXPECT_EQ(ts::test::read_file(dir + "exper_collect/20240131/2.txt"), "second");
    EXPECT_EQ(ts::test::read_file(dir + "exper_collect/collect_log.txt"), "collection log");
    EXPECT_FALSE(ts::test::exists(dir + "exper_collect/20240131/notes"));
    EXPECT_FALSE(ts::test::exists(dir + "exper_collect/20240131/3.txt"));
    EXPECT_EQ(ts::test::read_file(dir + "dev_intell/sys"), ring);
    EXPECT_EQ(ts::test::read_file(dir + "dev_intell/net"), "net record");
    auto files = files_of(run, "pkg/mod");
    // Unlike a registered link, which is listed as refused, this one leaves no entry in the
    // manifest.
    EXPECT_EQ(files.count(exper + "/20240131/pkg/mod/3.txt"), 0u);
    EXPECT_EQ(files[paths_.dev_intell_dir + "sys/mod"]["bytes"], 15150);
}

TEST_F(BundleFiles, RedactionIsConsistentAcrossTheBundleAndItsMapKeptApart)
{
    const std::string a_sent = "a: 00:1a:2b:3c:4d:5e 10.1.2.3 fe80::1\n";
    FakeModule a(paths_, "net/a", 0, answer(a_sent));
    // The same MAC and IPv6 address as in the other module's text, spelled with dashes, capitals
    // and an extra zero group; both spellings must get one placeholder.
    FakeModule b(paths_, "net/b", 0, answer("b: 00-1A-2B-3C-4D-5E 10.9.9.9 10.1.2.3 FE80:0::1\n"));
    wait_connected("net/a");
    wait_connected("net/b");
    CollectRun run = collect({"--basic", "--detail", "--ip", "10.1.2.3", "--redact"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::string a_text = "a: [MAC-1] [IPV4-1] [IPV6-1]\n";
    const std::string b_text = "b: [MAC-1] [IPV4-2] [IPV4-1] [IPV6-1]\n";
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/net#a/basic.txt"), a_text);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/net#b/match-ip.txt"), b_text);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/details/net/a/a_20240131235959.log"), a_text);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/details/net/b/b_20240131235959.log"), b_text);
    // The manifest tells the bytes as received, and hides the argument too.
    EXPECT_EQ(run.event("net/a", "basic")["bytes"], a_sent.size());
    // Index 2 is the third event, after basic and detail: the one that carries the --ip argument.
    EXPECT_EQ(run.manifest["events"][2]["argument"], "[IPV4-1]");
    EXPECT_EQ(run.manifest["redacted"], true);
    for (const std::string &f : files_below(run.bundle)) {
        std::string text = ts::test::read_file(run.bundle + "/" + f).value_or("");
        // Parts of addresses are searched for as well as whole ones, so a MAC replaced only in its
        // first half would still be found.
        for (const char *secret : {"10.1.2.3", "10.9.9.9", "4d:5e", "4D-5E", "fe80"})
            EXPECT_EQ(text.find(secret), std::string::npos) << f << " holds " << secret;
    }
    // The map turns placeholders back into addresses, so it lies beside the bundle directory and
    // not in it.
    std::string map_path = run.bundle + ".redaction.json";
    nlohmann::json map = read_json(map_path);
    EXPECT_EQ(map["mac"]["00:1a:2b:3c:4d:5e"], "[MAC-1]");
    EXPECT_EQ(map["ipv4"]["10.1.2.3"], "[IPV4-1]");
    EXPECT_EQ(map["ipv4"]["10.9.9.9"], "[IPV4-2]");
    EXPECT_EQ(map["ipv6"]["fe80::1"], "[IPV6-1]");
    struct stat st {};
    ASSERT_EQ(::stat(map_path.c_str(), &st), 0);
    // Only the owner may read the map, for it undoes the redaction.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(ts::test::exists(run.bundle + "/redaction.json"));
}

}  // namespace
}  // namespace ts::test::service
