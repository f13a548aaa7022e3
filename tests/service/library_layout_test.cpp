// The places where the module library leaves a module's files and where the
// service looks for them, side by side over one table of module names: a
// real module of each name writes its ring record, its collection text and
// its detail dump file, and the service's rules must name exactly what it
// wrote.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "module_harness.h"
#include "registry/library_layout.h"
#include "sandbox.h"
#include "service_peer.h"

namespace {

namespace fs = std::filesystem;

struct Layout {
    const char *name;         // as registration sends it
    const char *ring;         // the ring file in dev_intell/sys and net, "" for none
    const char *collect;      // the collection directory below the day, "" for none
    const char *dump_dir;     // the detail dump directory below the tech directory, "" for none
    const char *dump_prefix;  // what the dump file's name begins with
    // A collection directory that the library writes but the service leaves
    // alone: the name folds into another module's, whose files it must not
    // take.
    const char *unclaimed = "";
};

// Every regular file below dir, relative to it.
std::set<std::string> files_below(const std::string &dir)
{
    std::set<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            found.insert(fs::relative(it->path(), dir).string());
    return found;
}

std::set<std::string> maybe(const std::string &file)
{
    return file.empty() ? std::set<std::string>{} : std::set<std::string>{file};
}

// What the library wrote for the module registered as row.name, the dump
// directory laid out where the service's rule would lay it.
void library_writes(const Layout &row)
{
    using ts::test::client::ModuleHarness;
    ModuleHarness module;
    const std::string root = module.root();
    const std::string intell = root + "/mng/tech_support/dev_intell/";
    fs::create_directories(intell + "sys");
    fs::create_directories(intell + "net");
    const std::string tech = root + "/tech";
    fs::create_directories(tech + "/details");
    if (auto where = ts::svc::dump_location(row.name))
        fs::create_directories(tech + "/" + where->dir);

    ts::test::ServicePeer peer(root);
    ASSERT_TRUE(ts::test::client::register_and_connect(module, peer, row.name));
    tech_intell_sys_output("ring record");
    tech_intell_net_output("ring record");
    tech_collect_dump("collection text");
    ASSERT_TRUE(ts::test::client::deliver(module, peer, TECH_E_DETAIL, tech));
    int fd = tech_module_open_dump_file();
    tech_moudle_close_dump_file(fd);

    for (const char *sub : {"sys", "net"})
        EXPECT_EQ(files_below(intell + sub), maybe(row.ring)) << row.name << ": " << sub;

    std::set<std::string> collected;
    for (const std::string &file : files_below(root + "/exper_collect")) {
        fs::path p(file);  // day/below.../1.txt
        EXPECT_EQ(p.filename(), "1.txt") << row.name;
        EXPECT_TRUE(ts::svc::is_collect_file_name(p.filename().string()));
        collected.insert(p.parent_path().lexically_relative(*p.begin()).string());
    }
    std::set<std::string> expected = maybe(row.collect);
    expected.merge(maybe(row.unclaimed));
    EXPECT_EQ(collected, expected) << row.name;

    std::set<std::string> dumps = files_below(tech);
    if (*row.dump_dir == '\0') {
        EXPECT_TRUE(dumps.empty()) << row.name << ": " << *dumps.begin();
        return;
    }
    ASSERT_EQ(dumps.size(), 1u) << row.name;
    fs::path dump(*dumps.begin());
    EXPECT_EQ(dump.parent_path(), row.dump_dir) << row.name;
    EXPECT_TRUE(std::regex_match(dump.filename().string(),
                                 std::regex(std::string(row.dump_prefix) + "[0-9]{14}\\.log")))
        << dump;
    EXPECT_TRUE(ts::svc::is_dump_file_name(dump.filename().string(), row.dump_prefix)) << dump;
}

TEST(LibraryLayout, TheServiceLooksWhereTheLibraryWrites)
{
    const Layout table[] = {
        {"pkg/mod", "mod", "pkg/mod", "details/pkg/mod", "mod_"},
        {"sysmon", "sysmon", "sysmon", "", ""},
        {"pkg/sub/mod", "sub", "", "details/pkg/sub/mod/sub", "mod_"},
        {"pkg//mod", "mod", "", "", "", "pkg/mod"},
        {"/mod", "mod", "mod", "", ""},
        {"pkg/", "", "", "", ""},
        {"pkg/..", "", "", "", ""},
        {"a b/c-d.e", "c-d.e", "a b/c-d.e", "details/a b/c-d.e", "c-d.e_"},
    };
    for (const Layout &row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ts::svc::dev_intell_name(row.name).value_or(""), row.ring);
        auto place = ts::svc::collect_place(row.name);
        EXPECT_EQ(place ? place->below : "", row.collect);
        auto where = ts::svc::dump_location(row.name);
        EXPECT_EQ(where ? where->dir : "", row.dump_dir);
        EXPECT_EQ(where ? where->prefix : "", row.dump_prefix);
        ts::test::run_in_sandbox([&](ts::test::Sandbox &) { library_writes(row); });
    }
}

}  // namespace
