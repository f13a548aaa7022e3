// `collect --dry-run`: what a collection would take, found through the
// service without sending an event, and then the real collection it
// foretold: every file it said would come comes, at the place and size it
// said, and every file it said would not does not.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fake_module.h"
#include "service_harness.h"

namespace ts::test::service {
namespace {

// Prepares sources that meet different fates in the plan: a small file, one larger than the limit
// the test sets, one named only in the shared list, a symbolic link and an experience file.
class DryRun : public ServiceTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the lines below build on tmp_ and paths_.
        ServiceTest::SetUp();
        data_ = tmp_ / "data";
        ::mkdir(data_.c_str(), 0755);
        ASSERT_TRUE(ts::test::write_file(data_ + "/core.log", "core contents\n"));
        ASSERT_TRUE(ts::test::write_file(data_ + "/big.log", std::string(3000, 'b')));
        ASSERT_TRUE(ts::test::write_file(data_ + "/listed.log", "from the shared list\n"));
        // The link points at a readable regular file, so a refusal can only come from its being a
        // link.
        ASSERT_EQ(::symlink((data_ + "/core.log").c_str(), (data_ + "/link.log").c_str()), 0);
        const std::string exper = paths_.exper_collect_dir + "/20240131/dry/mod";
        std::filesystem::create_directories(exper);
        ASSERT_TRUE(ts::test::write_file(exper + "/1.txt", "experience"));
    }

    std::string data_;
};

// The plan's files of one module by their source.
std::map<std::string, nlohmann::json> by_source(const nlohmann::json &files)
{
    // Keyed by source, so a source listed twice would keep only its later entry.
    std::map<std::string, nlohmann::json> out;
    for (const auto &f : files)
        out[f["source"].get<std::string>()] = f;
    return out;
}

// Runs the same selection three times: as a JSON plan, as a text plan, then for real. The plan's
// files are kept in `files` and compared with what the real run reports.
TEST_F(DryRun, ForetellsTheCollectionWithoutSendingAnEvent)
{
    FakeModule mod(paths_, "dry/mod", 0x3, answer("out\n"));
    // Connected only to be left out: --exclude names it, so neither the plan nor the bundle may
    // hold it.
    FakeModule other(paths_, "dry/other", 0x1, answer("other\n"));
    wait_connected("dry/mod");
    wait_connected("dry/other");
    register_on_socket({data_ + "/core.log,dry/mod", data_ + "/big.log,dry/mod",
                        data_ + "/missing.log,dry/mod", data_ + "/link.log,dry/mod"});
    // The link is the last line registered, so the wait is for its log entry. The macro ends this
    // test if the helper fails fatally, which otherwise would return only from the helper.
    ASSERT_NO_FATAL_FAILURE(wait_logged(data_ + "/link.log,dry/mod"));
    const std::string listed = data_ + "/listed.log,dry/mod";
    ASSERT_TRUE(ts::test::write_file(paths_.dump_list, listed + "\n"));
    const std::vector<std::string> args = {
        "--basic", "--detail",  "--exclude", "dry/other", "--max-module-bytes",
        "2000",    "--timeout", "7"};
    auto with = [&](std::vector<std::string> extra) {
        // The shared arguments go in front and the extra ones after them; `extra` is a copy, so
        // `args` stays as it is for the real run.
        extra.insert(extra.begin(), args.begin(), args.end());
        return extra;
    };
    CollectRun json = collect(with({"--dry-run", "--json"}));
    ASSERT_EQ(json.exit, 0) << json.err;
    // With exceptions off, bad JSON gives a discarded value, which the is_object check below
    // reports together with the output.
    nlohmann::json plan = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(plan.is_object()) << json.out;
    EXPECT_TRUE(mod.events().empty());
    EXPECT_TRUE(other.events().empty());
    EXPECT_TRUE(files_below(out_dir_).empty());
    ASSERT_EQ(plan["modules"].size(), 1u) << plan.dump(2);
    nlohmann::json m = plan["modules"][0];
    EXPECT_EQ(m["name"], "dry/mod");
    EXPECT_EQ(m["events"], nlohmann::json({"basic", "detail"}));
    EXPECT_EQ(m["timeout_s"], 7);
    auto files = by_source(m["files"]);
    // The module's "/" becomes "#" to make one directory name, and the source's absolute path
    // follows "files" unchanged.
    const std::string dir = "modules/dry#mod/files" + data_;
    // Status, bytes kept and bytes discarded. The 2000 bytes are used up in order: core.log takes
    // 14, big.log gets the remaining 1986 of its 3000 and loses 1014, and listed.log (21) and
    // 1.txt (10) find nothing left, yet still count as would_copy.
    const std::map<std::string, std::tuple<std::string, std::uint64_t, std::uint64_t>> expected = {
        {data_ + "/core.log", {"would_copy", 14, 0}},
        // What passes the limit of 2000 bytes for the module's files.
        {data_ + "/big.log", {"would_copy", 1986, 1014}},
        {data_ + "/listed.log", {"would_copy", 0, 21}},
        {data_ + "/missing.log", {"missing", 0, 0}},
        {data_ + "/link.log", {"refused", 0, 0}},
        {paths_.exper_collect_dir + "/20240131/dry/mod/1.txt", {"would_copy", 0, 10}},
    };
    for (const auto &[source, want] : expected) {
        ASSERT_EQ(files.count(source), 1u) << source << "\n" << m.dump(2);
        EXPECT_EQ(files[source]["status"], std::get<0>(want)) << source;
        EXPECT_EQ(files[source]["bytes"], std::get<1>(want)) << source;
        EXPECT_EQ(files[source]["discarded_bytes"], std::get<2>(want)) << source;
    }
    EXPECT_EQ(files[data_ + "/link.log"]["reason"], "a symbolic link");
    EXPECT_EQ(files[data_ + "/core.log"]["path"], dir + "/core.log");
    EXPECT_EQ(plan["shared_list"]["path"], paths_.dump_list);
    EXPECT_EQ(plan["shared_list"]["lines"], nlohmann::json({listed}));
    // Two events at up to 2000 bytes each, plus the 2000 bytes of files that fit: 6000, the figure
    // the text plan prints too.
    EXPECT_EQ(m["max_bytes"], 2 * 2000 + 14 + 1986);
    EXPECT_EQ(plan["max_bytes"], m["max_bytes"]);
    // Two events of at most 7 seconds each.
    EXPECT_EQ(plan["max_duration_s"], 14);

    CollectRun text = collect(with({"--dry-run"}));
    ASSERT_EQ(text.exit, 0) << text.err;
    // Each piece is searched for on its own, so this checks the wording of the lines but not their
    // order.
    for (const std::string &line :
         {std::string("Dry run: no event was sent. A collection would take 1 modules and 2 "
                      "events.\n"),
          "  dry/mod: registered " + data_ + "/core.log: would be copied, 14 bytes, to " + dir +
              "/core.log\n",
          "  dry/mod: registered " + data_ + "/link.log: refused (a symbolic link)\n",
          "  dry/mod: registered " + data_ + "/missing.log: missing\n",
          "Shared list " + paths_.dump_list + ": 1 lines\n  " + listed + "\n",
          std::string("The bundle would hold at most 6000 bytes")})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin\n" << text.out;
    // Has to come before the real collection, which does send events to this module.
    EXPECT_TRUE(mod.events().empty());

    // The collection itself, as foretold.
    CollectRun run = collect(args);
    ASSERT_EQ(run.exit, 0) << run.err;
    nlohmann::json taken = run.module("dry/mod");
    ASSERT_TRUE(taken.is_object());
    EXPECT_TRUE(run.module("dry/other").is_null());
    auto copied = by_source(taken["files"]);
    // Walks the plan rather than the result, so a file that was foretold but never came is caught
    // here; the size check after the loop catches one that came unannounced.
    for (const auto &[source, foretold] : files) {
        ASSERT_EQ(copied.count(source), 1u) << source;
        const nlohmann::json &f = copied[source];
        if (foretold["status"] == "would_copy") {
            EXPECT_EQ(f["status"], "copied") << source;
            EXPECT_EQ(f["path"], foretold["path"]) << source;
            EXPECT_EQ(f["bytes"], foretold["bytes"]) << source;
            EXPECT_TRUE(ts::test::exists(run.bundle + "/" + f["path"].get<std::string>()));
        } else {
            EXPECT_EQ(f["status"], foretold["status"]) << source;
        }
    }
    EXPECT_EQ(copied.size(), files.size());
    // Adds up event output and file bytes. The plan can only bound this sum, since what a module
    // will print is not known until it is asked.
    std::uint64_t brought = 0;
    for (const auto &e : taken["events"])
        brought += e["bytes"].get<std::uint64_t>();
    for (const auto &f : taken["files"])
        brought += f["bytes"].get<std::uint64_t>();
    EXPECT_LE(brought, plan["max_bytes"].get<std::uint64_t>());
}

// A dry run must reject a wrong name as an error, with nothing on standard output that could be
// taken for an empty plan.
TEST_F(DryRun, ANameThatMatchesNoModuleFailsTheDryRunToo)
{
    FakeModule mod(paths_, "dry/mod", 0x1, answer("out\n"));
    wait_connected("dry/mod");
    CollectRun run = collect({"--dry-run", "--module", "dry/nothing"});
    EXPECT_EQ(run.exit, 1);
    // The message lists the connected modules, so the test waits for dry/mod to be connected
    // before it runs the command.
    EXPECT_EQ(run.err, "techsupport: --module: no connected module named 'dry/nothing' "
                       "(connected: dry/mod)\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace ts::test::service
