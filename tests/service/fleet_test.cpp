// `techsupport fleet DIR` over a fleet's directory made of real bundles:
// each device's outcome and modules right, a tampered archive failed with
// its reason, a lying manifest's host shown beside the inventory's name and
// escaped, names that try to leave DIR kept out, links only to DIR's own
// files, nothing written but the page, and archives unpacked only when
// asked.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "fleet_fixture.h"
#include "page_links.h"

namespace ts::test::service {
namespace {

using Json = nlohmann::json;

// Every path below dir, relative.
std::set<std::string> tree(const std::string &dir)
{
    // Holds directories as well as files, so a new empty directory shows up in a comparison too.
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        out.insert(std::filesystem::relative(e.path(), dir).string());
    return out;
}

// The -1 stands until a run has filled in its exit code.
struct FleetRun {
    int exit = -1;
    std::string out, err;
};

// Runs the real command as a child process and gathers its exit code and both outputs.
class Fleet : public FleetTest {
protected:
    FleetRun fleet(std::vector<std::string> args)
    {
        // Callers pass only what follows the subcommand.
        args.insert(args.begin(), "fleet");
        Process p(args, tmp_.path(), tmp_ / "proc");
        int exit = p.wait(60);
        return {exit, p.out(), p.err()};
    }
};

// Runs the command twice over one fleet, as JSON and as a table, and between them reads the page
// the first run wrote and compares the directory with its state before.
TEST_F(Fleet, EachDeviceIsShownAsItCameAndNothingOfItLeavesDir)
{
    const std::string dir = make_fleet();
    // Taken after the fleet is built and before the command runs, so any difference later is the
    // command's doing.
    const std::set<std::string> before = tree(dir);

    FleetRun json = fleet({"--json", dir});
    // The exit code is 2 although the command did its work, because not every device of this fleet
    // is ok.
    ASSERT_EQ(json.exit, 2) << json.err;
    Json doc = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    std::map<std::string, Json> devices;
    for (const auto &d : doc["devices"])
        devices[d["name"]] = d;
    // fleet.json names six devices; "../escape" is dropped and has to turn up in the warnings
    // instead.
    ASSERT_EQ(devices.size(), 5u) << doc.dump(2);
    EXPECT_EQ(devices.count("../escape"), 0u);
    EXPECT_NE(doc["warnings"].dump().find("../escape"), std::string::npos) << doc.dump(2);

    EXPECT_EQ(devices["dev-ok"]["outcome"], "ok");
    EXPECT_EQ(devices["dev-ok"]["case_id"], "CASE-7");
    // The list is empty for a module that answered; pkg/hung below lists the basic event it left
    // open.
    EXPECT_EQ(devices["dev-ok"]["modules"],
              Json({{"pkg/ok", {{"status", "completed"}, {"events", Json::array()}}}}));
    EXPECT_EQ(devices["dev-partial"]["outcome"], "partial");
    EXPECT_EQ(devices["dev-partial"]["modules"]["pkg/hung"],
              Json({{"status", "timed_out"}, {"events", {"basic"}}}));
    EXPECT_EQ(devices["dev-partial"]["modules"]["pkg/ok"]["status"], "completed");
    // fleet.json said ok; the checksum says otherwise.
    EXPECT_EQ(devices["dev-tampered"]["outcome"], "failed");
    // rfind with position 0 can match only at the start, so this is a test for a prefix; what
    // follows in the reason is left open.
    EXPECT_EQ(devices["dev-tampered"]["reason"].get<std::string>().rfind(
                  "the archive fails its checksum", 0),
              0u)
        << devices["dev-tampered"];
    EXPECT_EQ(devices["dev-liar"]["outcome"], "ok");
    // In JSON the claimed name is kept exactly as the manifest has it; the page has to escape it,
    // as checked below.
    EXPECT_EQ(devices["dev-liar"]["claimed_host"], kLyingHost);
    EXPECT_EQ(devices["dev-gone"]["outcome"], "unreachable");
    EXPECT_EQ(devices["dev-gone"]["bundle"], nullptr);
    for (const char *name : {"dev-ok", "dev-partial", "dev-tampered", "dev-liar"})
        EXPECT_EQ(devices[name]["bundle"].get<std::string>().rfind(std::string(name) + "/", 0), 0u);

    // The page: escaped, under its policy, every link a file of DIR.
    const std::string page = ts::test::read_file(dir + "/index.html").value_or("");
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                        "'none'; style-src 'sha256-"),
              std::string::npos);
    // The raw markup must be absent and its escaped form present; the first check alone would also
    // pass on a page that left the host out.
    EXPECT_EQ(page.find(kLyingHost), std::string::npos);
    EXPECT_NE(page.find("&lt;b id=&quot;lie&quot;&gt;other-host&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("<li>dev-gone: Failed to connect"), std::string::npos);
    std::vector<std::string> links = hrefs(page);
    // Four devices came with an archive; dev-gone has none.
    EXPECT_EQ(links.size(), 4u);
    for (const std::string &link : links) {
        const std::string path = dir + "/" + percent_decoded(link);
        EXPECT_EQ(link.find(".."), std::string::npos) << link;
        // symlink_status does not follow links, so a symbolic link fails here even if it leads to
        // a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))
            << link;
    }
    std::set<std::string> after = tree(dir);
    // The page is the one path allowed to be new. After it is taken out, the two sets must be
    // equal, so a path that was removed is noticed as well.
    after.erase("index.html");
    EXPECT_EQ(after, before);
    // Where "../escape" would land, since the fleet directory lies directly below tmp_.
    EXPECT_FALSE(ts::test::exists(tmp_ / "escape"));

    // The table says the same in one line per device (its columns apart).
    FleetRun text = fleet({dir});
    EXPECT_EQ(text.exit, 2);
    // Column padding depends on the widest cell, so runs of spaces are reduced to one before the
    // search.
    const std::string words = std::regex_replace(text.out, std::regex(" +"), " ");
    // The leading newline ties each piece to the start of a line. The totals add up to 5:
    // dev-tampered failed, dev-ok and dev-liar ok, dev-partial partial and dev-gone unreachable.
    for (const std::string &line :
         {std::string("\ndev-partial partial 1.5 CASE-7 pkg/hung:timed_out; names itself "),
          std::string("\ndev-gone unreachable - - Failed to connect to the host via ssh"),
          std::string("\ndev-tampered failed 1.5 CASE-7 the archive fails its checksum"),
          std::string("\ndev-liar ok 1.5 CASE-7 names itself " + kLyingHost + "\n"),
          std::string("\nwarning: " + dir + "/fleet.json names a device \"../escape\""),
          std::string("\n5 devices: 1 failed, 2 ok, 1 partial, 1 unreachable\n")})
        EXPECT_NE(words.find(line), std::string::npos) << line << "\nin\n" << text.out;
}

// The plain run comes first to show that no device has a page by default; the second run then
// unpacks in the same directory.
TEST_F(Fleet, ArchivesAreUnpackedOnlyWhenAskedAndOnlyOnceVerified)
{
    const std::string dir = make_fleet();
    FleetRun plain = fleet({"--json", dir});
    ASSERT_EQ(plain.exit, 2) << plain.err;
    // Parsed without the no-throw form, so output that is not JSON throws and fails the test.
    const Json before = Json::parse(plain.out);
    for (const auto &d : before["devices"])
        EXPECT_EQ(d["page"], nullptr) << d;

    FleetRun unpacked = fleet({"--json", "--unpack", dir});
    ASSERT_EQ(unpacked.exit, 2) << unpacked.err;
    std::map<std::string, Json> devices;
    const Json after = Json::parse(unpacked.out);
    for (const auto &d : after["devices"])
        devices[d["name"]] = d;
    // dev-liar is unpacked as well: its archive matches its own checksum, and only the host it
    // claims is untrue.
    for (const char *name : {"dev-ok", "dev-partial", "dev-liar"}) {
        // A null page becomes an empty string, so the assertion below fails and prints the device
        // instead of throwing on the type.
        const std::string page = devices[name]["page"].is_string() ? devices[name]["page"] : "";
        ASSERT_EQ(page.rfind(std::string(name) + "/techsupport-", 0), 0u) << devices[name];
        EXPECT_TRUE(ts::test::exists(dir + "/" + page));
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/" + page).c_str(), &st), 0);
        // The unpacked page may be read and written by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(devices["dev-tampered"]["page"], nullptr);
    std::size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/dev-tampered"))
        entries += e.is_regular_file() ? 1 : 100;
    EXPECT_EQ(entries, 2u) << "a failed archive stays packed";
    // Each unpacked bundle is whole: show --verify finds it as its manifest.
    const std::string bundle = dir + "/" + devices["dev-ok"]["page"].get<std::string>();
    // Cutting the page's path at its last "/" leaves the bundle's directory, which is what show
    // takes.
    Process verify({"show", "--verify", bundle.substr(0, bundle.rfind('/'))}, tmp_.path(),
                   tmp_ / "proc");
    EXPECT_EQ(verify.wait(30), 0) << verify.out() << verify.err();
}

}  // namespace
}  // namespace ts::test::service
