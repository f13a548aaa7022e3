// `techsupport show` as a support engineer meets it: a bundle's directory
// and its archive say the same as collect did and exit as it did; the
// manifest and the page come back on request; nothing a manifest holds
// steers the terminal; a hostile archive is read no further than its
// manifest and never unpacked; the page is written only where no other
// user can turn the write elsewhere; --verify names every file changed,
// missing or extra, against the manifest and the archive's .sha256.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "as_user.h"
#include "fake_module.h"
#include "page_links.h"
#include "service_harness.h"
#include "show/bounded_manifest.h"
#include "test_archive.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

using Json = nlohmann::json;

struct ShowRun {
    int exit = -1;
    std::string out, err;
};

ShowRun show(const ts::test::TempDir &tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), "show");
    Process p(args, tmp.path(), tmp / "proc");
    int exit = p.wait(30);
    return {exit, p.out(), p.err()};
}

// collect's table: from its head to its totals line.
std::string table_of(const std::string &out)
{
    std::size_t from = out.find("MODULE ");
    std::size_t total = out.find("\nTOTAL ", from);
    if (from == std::string::npos || total == std::string::npos)
        return "";
    // Searching from total + 1 passes the newline before TOTAL. In "MODULE a\nTOTAL 1\n" total is
    // 8, the next newline is at 16, and the result takes 17 characters, the last newline included.
    return out.substr(from, out.find('\n', total + 1) + 1 - from);
}

bool ascii_only(const std::string &text)
{
    // char may be signed, and a byte such as 0xc2 would then be negative and pass as less than
    // 0x80; hence the cast.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Show : public ServiceTest {
protected:
    // A collection of two modules, one of which never completes.
    CollectRun partial_collection()
    {
        ok_ =
            std::make_unique<FakeModule>(paths_, "pkg/ok", 1u << ts::svc::kBasic, answer("fine\n"));
        hung_ = std::make_unique<FakeModule>(paths_, "pkg/hung", 1u << ts::svc::kBasic,
                                             never_complete("started\n"));
        wait_connected("pkg/ok");
        wait_connected("pkg/hung");
        return collect({"--basic", "--timeout", "1"});
    }

    std::unique_ptr<FakeModule> ok_, hung_;
};

TEST_F(Show, ADirectoryAndItsArchiveSayWhatCollectSaidAndExitAsItDid)
{
    CollectRun run = partial_collection();
    ASSERT_EQ(run.exit, 2) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;
    const std::string table = table_of(run.out);
    ASSERT_NE(table, "") << run.out;

    ShowRun dir = show(tmp_, {run.bundle});
    EXPECT_EQ(dir.exit, 2) << dir.err;
    EXPECT_EQ(dir.err, "");
    const std::vector<std::string> lines = {
        "Bundle    " + run.manifest["bundle"].get<std::string>() + "\n",
        "Events    basic\n",
        "Time-out  1 s per event\n",
        "Outcome   2 (partial): some modules did not complete\n",
        "Redaction off\n",
        table,
    };
    for (const std::string &line : lines)
        EXPECT_NE(dir.out.find(line), std::string::npos) << line << "\nin\n" << dir.out;
    ShowRun archive = show(tmp_, {run.archive});
    EXPECT_EQ(archive.exit, 2) << archive.err;
    EXPECT_EQ(archive.out, dir.out);

    ShowRun json = show(tmp_, {"--json", run.archive});
    EXPECT_EQ(json.exit, 2);
    EXPECT_EQ(Json::parse(json.out, nullptr, false), run.manifest);

    // The page again, as collect wrote it, in the directory; beside the
    // archive, one whose links reach into the directory it unpacks to.
    const std::string page = run.bundle + "/index.html";
    std::optional<std::string> written = ts::test::read_file(page);
    ASSERT_TRUE(written) << page;
    ASSERT_EQ(::unlink(page.c_str()), 0);
    ShowRun again = show(tmp_, {"--html", run.bundle});
    EXPECT_EQ(again.exit, 2) << again.err;
    EXPECT_EQ(again.out, page + "\n");
    EXPECT_EQ(ts::test::read_file(page), written);
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ShowRun beside = show(tmp_, {"--html", run.archive});
    const std::string name = run.manifest["bundle"];
    EXPECT_EQ(beside.out, out_dir_ + "/" + name + ".html\n") << beside.err;
    std::vector<std::string> links =
        hrefs(ts::test::read_file(out_dir_ + "/" + name + ".html").value_or(""));
    EXPECT_GE(links.size(), 2u);
    for (const std::string &link : links) {
        EXPECT_EQ(link.rfind(name + "/", 0), 0u) << link;
        std::string file = out_dir_ + "/" + percent_decoded(link);
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    }
}

// A manifest of format 2 with no module: what show needs, and no more.
Json bare_manifest()
{
    // The empty arrays and object are spelled out because plain braces would give null.
    return {{"format", 2},
            {"bundle", "techsupport-20240131-235959"},
            {"modules", Json::array()},
            {"files", Json::array()},
            {"totals", Json::object()},
            {"interrupted", nullptr},
            {"write_error", nullptr}};
}

Json with_module(Json m, const std::string &name, const std::string &status)
{
    // m is a copy, so the caller's manifest stays as it was and calls can be nested. The extra
    // pair of braces makes events an array with one object; a list of string-first pairs alone
    // would be the object itself.
    m["modules"].push_back({{"name", name},
                            {"events",
                             {{{"event", "basic"},
                               {"status", status},
                               {"sent", true},
                               {"dispatched_ms", 0},
                               {"ended_ms", 5},
                               {"duration_ms", 5},
                               {"bytes", 3},
                               {"output", nullptr},
                               {"dump_files", Json::array()},
                               {"refused", Json::array()}}}},
                            {"files", Json::array()}});
    return m;
}

Json with(Json m, const char *key, Json value)
{
    m[key] = std::move(value);
    return m;
}

TEST(ShowManifest, TheExitStatusAndTheOutcomeAreTheManifestsAndAnythingElseIsAnError)
{
    ts::test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(tmp / "elsewhere.json", bare_manifest().dump()));
    const Json done = with_module(bare_manifest(), "a/b", "completed");
    const struct {
        const char *what;
        std::string manifest;  // its text; empty for none
        int exit;
        std::string said;   // in the output, or in the error for exit 1
        bool link = false;  // the manifest a link to another file
    } cases[] = {
        {"every event completed", done.dump(), 0, "Outcome   0 (complete)\n"},
        {"no module took part", bare_manifest().dump(), 0,
         "Outcome   0 (complete): no module took part"},
        {"one timed out", with_module(bare_manifest(), "a/b", "timed_out").dump(), 2,
         "Outcome   2 (partial): some modules did not complete\n"},
        {"interrupted",
         with(with_module(bare_manifest(), "a/b", "interrupted"), "interrupted",
              "stopped by SIGINT")
             .dump(),
         2, "Outcome   2 (partial): collection interrupted: stopped by SIGINT\n"},
        {"written in part", with(done, "write_error", "write x: No space left on device").dump(), 4,
         "Outcome   4 (incomplete): the bundle is incomplete: write x: No space left on device\n"},
        {"another format", with(bare_manifest(), "format", 1).dump(), 1,
         "the manifest is not of format 2 (its format is 1)"},
        {"not JSON", "{\"format\": 2,", 1, "/manifest.json is not JSON"},
        {"no manifest", "", 1, "/manifest.json: No such file or directory"},
        {"a link for a manifest", "", 1, "/manifest.json: not a regular file", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = tmp / ("bundle" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        if (!c.manifest.empty()) {
            ASSERT_TRUE(ts::test::write_file(dir + "/manifest.json", c.manifest));
        }
        if (c.link) {
            ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), (dir + "/manifest.json").c_str()),
                      0);
        }
        ShowRun run = show(tmp, {dir});
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_NE((c.exit == 1 ? run.err : run.out).find(c.said), std::string::npos)
            << run.out << run.err;
    }
}

TEST(ShowManifest, NothingAManifestHoldsReachesTheTerminalUnescaped)
{
    ts::test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    // A title for the terminal's window, a bell, and a C1 control sequence
    // introducer in UTF-8: each would act on a terminal that met it raw.
    const std::string steer = "\x1b]0;owned\x07\xc2\x9b"
                              "2J";
    Json m = with_module(bare_manifest(), "a/" + steer, "completed");
    m["host"] = {{"name", steer}, {"kernel", nullptr}};
    m["modules"][0]["files"].push_back({{"kind", "registered"},
                                        {"source", "/" + steer},
                                        {"status", "missing"},
                                        {"reason", steer}});
    ASSERT_TRUE(ts::test::write_file(tmp / "manifest.json", m.dump()));
    ShowRun run = show(tmp, {tmp.path()});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(ascii_only(run.out));
    for (char c : {'\x1b', '\x07'})
        EXPECT_EQ(run.out.find(c), std::string::npos);
    EXPECT_NE(run.out.find("Host      \\x1b]0;owned\\x07\\xc2\\x9b2J\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("warning: a/\\x1b]0;owned\\x07\\xc2\\x9b2J: registered file"),
              std::string::npos)
        << run.out;
    ShowRun json = show(tmp, {"--json", tmp.path()});
    EXPECT_TRUE(ascii_only(json.out));
    EXPECT_EQ(Json::parse(json.out, nullptr, false), m);
}

TEST(ShowManifest, AHostileArchiveIsNeverUnpackedAndOnlyItsManifestIsRead)
{
    ts::test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    const std::string good = bare_manifest().dump();
    const std::string top = "techsupport-20240131-235959";
    const struct {
        const char *what;
        std::vector<Member> members;
        std::string error;  // empty: shown, exit 0
    } cases[] = {
        {"members that climb out, then the manifest",
         {{"../evil", AE_IFREG, "x"},
          {"/evil-absolute", AE_IFREG, "x"},
          {top + "/../../evil", AE_IFREG, "x"},
          {top + "/link", AE_IFLNK, "/"},
          {top + "/manifest.json", AE_IFREG, good}},
         ""},
        {"a manifest that climbs out", {{"../manifest.json", AE_IFREG, good}}, "holds no bundle"},
        {"a manifest at the top", {{"manifest.json", AE_IFREG, good}}, "holds no bundle"},
        {"a manifest two levels down", {{"a/b/manifest.json", AE_IFREG, good}}, "holds no bundle"},
        {"a manifest below \"..\"",
         {{"../" + top + "/manifest.json", AE_IFREG, good}},
         "holds no bundle"},
        {"a link for the manifest",
         {{top + "/manifest.json", AE_IFLNK, "/etc/shadow"}},
         top + "/manifest.json is not a regular file"},
        {"a hard link for the manifest",
         {{top + "/other", AE_IFREG, good},
          {top + "/manifest.json", AE_IFREG, top + "/other", true}},
         top + "/manifest.json is not a regular file"},
        {"a directory for the manifest",
         {{top + "/manifest.json", AE_IFDIR, ""}},
         "holds no bundle"},
        {"a huge manifest",
         {{top + "/manifest.json", AE_IFREG, std::string(ts::svc::kMaxManifestBytes + 1, ' ')}},
         "is " + std::to_string(ts::svc::kMaxManifestBytes + 1) + " bytes, more than the " +
             std::to_string(ts::svc::kMaxManifestBytes) + " a manifest may be"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("case" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string archive = dir + "/bundle.tar.gz";
        write_tar_gz(archive, c.members);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{archive}, std::vector<std::string>{"--html", archive}}) {
            ShowRun run = show(tmp, args);
            if (c.error.empty()) {
                EXPECT_EQ(run.exit, 0) << run.err;
            } else {
                EXPECT_EQ(run.exit, 1);
                EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            }
        }
        // Nothing of it came out: beside the archive at most the page that
        // --html writes, and nothing above it.
        std::vector<std::string> beside;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            beside.push_back(e.path().filename());
        std::sort(beside.begin(), beside.end());
        const std::vector<std::string> expected =
            c.error.empty() ? std::vector<std::string>{"bundle.html", "bundle.tar.gz"}
                            : std::vector<std::string>{"bundle.tar.gz"};
        EXPECT_EQ(beside, expected);
    }
    for (const std::string &evil :
         {tmp / "evil", tmp / "evil-absolute", std::string("/evil-absolute"),
          std::filesystem::current_path().string() + "/evil"})
        EXPECT_FALSE(ts::test::exists(evil)) << evil;

    // A FIFO where the bundle should be neither blocks show nor is taken.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ShowRun fifo = show(tmp, {tmp / "fifo"});
    EXPECT_EQ(fifo.exit, 1);
    EXPECT_NE(fifo.err.find("is neither a bundle directory nor an archive"), std::string::npos)
        << fifo.err;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// A real bundle, checked as it came and after one byte of a file changed,
// another removed and one added: in its directory, and in an archive packed
// again from it by tar under the first archive's name; the .sha256 as
// sha256sum -c reads it.
TEST_F(Show, VerifyNamesEveryChangedMissingAndExtraFileAndTheArchiveAgainstItsSha256)
{
    CollectRun run = partial_collection();
    ASSERT_EQ(run.exit, 2) << run.err;
    const std::string name = run.manifest["bundle"];
    const std::string archive_name = name + ".tar.gz";
    const Json &files = run.manifest["files"];
    ASSERT_GE(files.size(), 2u) << run.manifest.dump(2);
    const std::size_t n = files.size();

    const auto sha256sum_check = [&] {
        Process p(Process::Program{},
                  {"/bin/sh", "-c", "cd \"$0\" && exec sha256sum -c \"$1\"", out_dir_,
                   archive_name + ".sha256"},
                  tmp_.path(), tmp_ / "proc");
        int exit = p.wait(30);
        return std::make_pair(exit, p.out());
    };
    auto [sum_exit, sum_out] = sha256sum_check();
    EXPECT_EQ(sum_exit, 0) << sum_out;
    EXPECT_EQ(sum_out, archive_name + ": OK\n");

    const std::string all_match = "verified: " + std::to_string(n) + " of " + std::to_string(n) +
                                  " files match the manifest\n";
    ShowRun dir = show(tmp_, {"--verify", run.bundle});
    EXPECT_EQ(dir.exit, 0) << dir.out << dir.err;
    EXPECT_EQ(dir.out, all_match);
    ShowRun archive = show(tmp_, {"--verify", run.archive});
    EXPECT_EQ(archive.exit, 0) << archive.out << archive.err;
    EXPECT_EQ(archive.out, "checksum " + archive_name + " matches its .sha256\n" + all_match);

    const std::string changed = files[0]["path"], removed = files[1]["path"];
    std::string text = ts::test::read_file(run.bundle + "/" + changed).value_or("");
    ASSERT_FALSE(text.empty());
    text[0] = static_cast<char>(text[0] ^ 1);
    ASSERT_TRUE(ts::test::write_file(run.bundle + "/" + changed, text));
    ASSERT_EQ(::unlink((run.bundle + "/" + removed).c_str()), 0);
    ASSERT_TRUE(ts::test::write_file(run.bundle + "/added.txt", "not collected\n"));
    const auto expect_named = [&](const ShowRun &r) {
        EXPECT_EQ(r.exit, 5) << r.out << r.err;
        std::vector<std::string> c = lines_starting(r.out, "changed  ");
        ASSERT_EQ(c.size(), 1u) << r.out;
        EXPECT_EQ(c[0].rfind("changed  " + changed + ": its SHA-256 is ", 0), 0u) << c[0];
        EXPECT_EQ(lines_starting(r.out, "missing  "),
                  std::vector<std::string>{"missing  " + removed});
        EXPECT_EQ(lines_starting(r.out, "extra    "),
                  std::vector<std::string>{"extra    added.txt"});
        EXPECT_NE(r.out.find("NOT verified: " + std::to_string(n - 2) + " of " + std::to_string(n) +
                             " files match the manifest"),
                  std::string::npos)
            << r.out;
    };
    ShowRun tampered = show(tmp_, {"--verify", run.bundle});
    expect_named(tampered);
    EXPECT_NE(tampered.out.find("; 3 problems\n"), std::string::npos) << tampered.out;

    // Packed again: the same three, and the archive no longer its .sha256.
    Process tar(Process::Program{}, {"/usr/bin/tar", "-czf", run.archive, "-C", out_dir_, name},
                tmp_.path(), tmp_ / "proc");
    ASSERT_EQ(tar.wait(30), 0) << tar.err();
    ShowRun repacked = show(tmp_, {"--verify", run.archive});
    expect_named(repacked);
    std::vector<std::string> sum = lines_starting(repacked.out, "checksum ");
    ASSERT_EQ(sum.size(), 1u) << repacked.out;
    EXPECT_EQ(sum[0].rfind("checksum " + archive_name + ": its SHA-256 is ", 0), 0u) << sum[0];
    EXPECT_NE(sum[0].find(archive_name + ".sha256 gives "), std::string::npos) << sum[0];
    EXPECT_NE(repacked.out.find("; 4 problems\n"), std::string::npos) << repacked.out;
    EXPECT_EQ(sha256sum_check().first, 1);

    // A .sha256 of another archive's name is no proof for this one.
    ASSERT_TRUE(
        ts::test::write_file(run.archive + ".sha256", std::string(64, '0') + "  other.tar.gz\n"));
    ShowRun other = show(tmp_, {"--verify", run.archive});
    EXPECT_EQ(other.exit, 5);
    EXPECT_NE(other.out.find("is the sum of other.tar.gz, not of " + archive_name),
              std::string::npos)
        << other.out;
    EXPECT_EQ(show(tmp_, {"--verify", "--json", run.archive}).exit, 1);
}

// --verify reads a hostile archive no further than show does: what climbs
// out or links is named and never read, nothing is written anywhere.
TEST(ShowManifest, VerifyNamesAHostileArchiveMembersWithoutUnpackingThem)
{
    ts::test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    const std::string top = "techsupport-20240131-235959";
    const std::string one = "one\n";
    Json manifest = bare_manifest();
    manifest["files"] = {
        {{"path", "a/one.txt"},
         {"size", one.size()},
         {"sha256", "2c8b08da5ce60398e1f19af0e5dccc744df274b826abe585eaba68c525434806"}},
        {{"path", "a/link.txt"}, {"size", 1}, {"sha256", std::string(64, 'a')}},
        {{"path", "a/long.txt"}, {"size", 1}, {"sha256", std::string(64, 'b')}},
        {{"path", "../outside"}, {"size", 1}, {"sha256", std::string(64, 'c')}},
    };
    const std::string dir = tmp / "received";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string archive = dir + "/bundle.tar.gz";
    write_tar_gz(archive, {{"../evil", AE_IFREG, "x"},
                           {"/evil-absolute", AE_IFREG, "x"},
                           {top + "/a/one.txt", AE_IFREG, one},
                           {top + "/a/link.txt", AE_IFLNK, "/etc/shadow"},
                           {top + "/a/long.txt", AE_IFREG, std::string(1 << 20, 'x')},
                           {top + "/a/one.txt", AE_IFREG, one},
                           {top + "/manifest.json", AE_IFREG, manifest.dump()}});
    ShowRun run = show(tmp, {"--verify", archive});
    EXPECT_EQ(run.exit, 5) << run.out << run.err;
    for (const std::string &line : {
             std::string("manifest -: its files[3] is no path with a size and a SHA-256\n"),
             std::string("extra    ../evil: a name outside the bundle's directory, not read\n"),
             std::string("extra    /evil-absolute: a name outside the bundle's directory, not "
                         "read\n"),
             std::string("changed  a/link.txt: not a regular file, not read\n"),
             std::string("changed  a/long.txt: 1048576 bytes, the manifest says 1\n"),
             std::string("extra    a/one.txt: a second file of this name, not read\n"),
             std::string("checksum bundle.tar.gz: no .sha256 beside it\n"),
             std::string("NOT verified: 1 of 3 files match the manifest; 6 problems\n"),
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "in\n" << run.out;
    std::vector<std::string> beside;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"bundle.tar.gz"});
    for (const std::string &evil : {tmp / "evil", std::string("/evil-absolute")})
        EXPECT_FALSE(ts::test::exists(evil)) << evil;
}

// A manifest of format 2 whose one module has count events, each "{}"
// with pad spaces after it.
std::string empty_events(std::size_t count, std::size_t pad = 0)
{
    Json m = bare_manifest();
    m["modules"] = Json::array({{{"name", "a/b"}, {"events", Json::array()}}});
    std::string text = m.dump();
    std::string events;
    events.reserve((3 + pad) * count);
    for (std::size_t i = 0; i < count; ++i)
        events += (i ? ",{}" : "{}") + std::string(pad, ' ');
    std::size_t at = text.find("\"events\":[]") + std::string("\"events\":[").size();
    return text.insert(at, events);
}

// show run with at most limit bytes of address space, where the sanitizers
// (which reserve terabytes for their shadow) do not run it.
ShowRun show_within(const ts::test::TempDir &tmp, std::uint64_t limit,
                    std::vector<std::string> args)
{
    std::vector<std::string> argv = {TECHSUPPORT_BIN, "show"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (::access("/usr/bin/prlimit", X_OK) == 0)
        argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(limit)});
#else
    (void)limit;
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(Process::Program{}, argv, tmp.path(), tmp / "proc");
    int exit = p.wait(30);
    return {exit, p.out(), p.err()};
}

// What the attack run found against show on a received archive: a small
// archive whose manifest unpacks to millions of empty events, or past any
// memory; a manifest nested far deeper than any; two manifests, of which
// show reported the first and tar kept the last; gigabytes of zeros to
// decompress before the manifest. Each is refused, promptly and within a
// small multiple of the manifest's size in memory, in every form of show,
// and nothing is written.
TEST(ShowManifest, AHostileManifestIsRefusedWithinBoundsOfTimeAndMemory)
{
    ts::test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "proc").c_str(), 0755), 0);
    const std::string top = "techsupport-20240131-235959";
    const std::string good = bare_manifest().dump();
    const std::string manifest = top + "/manifest.json";
    const struct {
        const char *what;
        std::vector<Member> members;
        std::string error;
    } cases[] = {
        {"8 MiB of empty events",
         {{manifest, AE_IFREG, empty_events((8u << 20) / 3)}},
         "holds more values than a manifest of its size may"},
        {"more values than any manifest, spaced out",
         {{manifest, AE_IFREG, empty_events(ts::svc::kMaxManifestValues, 8)}},
         "holds more values than a manifest of its size may"},
        {"empty events spaced out to pass the count of values",
         {{manifest, AE_IFREG, empty_events(100000, 60)}},
         "lists more events and files than a manifest of "},
        {"nested two million levels",
         {{manifest, AE_IFREG, std::string(2000000, '[') + std::string(2000000, ']')}},
         "nests deeper than the " + std::to_string(ts::svc::kMaxManifestDepth) + " levels"},
        {"nested one level too deep",
         {{manifest, AE_IFREG,
           std::string(ts::svc::kMaxManifestDepth + 1, '[') +
               std::string(ts::svc::kMaxManifestDepth + 1, ']')}},
         "nests deeper than the "},
        {"the manifest twice",
         {{manifest, AE_IFREG, good},
          {manifest, AE_IFREG, with(bare_manifest(), "format", 3).dump()}},
         "holds more than one manifest.json (" + manifest + " again): not one bundle"},
        {"two bundles' manifests",
         {{manifest, AE_IFREG, good}, {"other/manifest.json", AE_IFREG, good}},
         "holds more than one manifest.json (other/manifest.json again)"},
        {"zeros to decompress before the manifest",
         {{top + "/zeros", AE_IFREG, std::string(ts::svc::kMaxBeforeManifest + 1, '\0')},
          {manifest, AE_IFREG, good}},
         "no manifest.json within its first " + std::to_string(ts::svc::kMaxBeforeManifest) +
             " bytes"},
        {"more after the manifest than it lists",
         {{manifest, AE_IFREG, good},
          {top + "/zeros", AE_IFREG, std::string(ts::svc::kMaxBeforeManifest + 1, '\0')}},
         "its members hold more than the " + std::to_string(ts::svc::kMaxBeforeManifest) +
             " bytes its manifest lists"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("case" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string archive = dir + "/bundle.tar.gz";
        write_tar_gz(archive, c.members);
        for (const char *form : {"", "--json", "--html"}) {
            SCOPED_TRACE(form);
            std::vector<std::string> args = {archive};
            if (*form)
                args.insert(args.begin(), form);
            auto start = std::chrono::steady_clock::now();
            ShowRun run = show_within(tmp, 512ull << 20, args);
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(run.exit, 1) << run.out;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            // About a second on a quiet machine, for the largest; the
            // bound leaves room for a loaded one (the memory limit is the
            // sharp check: before, the first case took 3.7 GB).
            EXPECT_LT(took, std::chrono::seconds(25));
        }
        std::vector<std::string> beside;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"bundle.tar.gz"});
    }
    // The same bounds for a manifest in a bundle's directory.
    ASSERT_TRUE(ts::test::write_file(tmp / "manifest.json", empty_events((8u << 20) / 3)));
    ShowRun dir = show_within(tmp, 512ull << 20, {tmp.path()});
    EXPECT_EQ(dir.exit, 1);
    EXPECT_NE(dir.err.find("holds more values than a manifest of its size may"), std::string::npos)
        << dir.err;
}

class ShowAsOthers : public OtherUsersTest {};

// Where the page goes, another user could turn a write into one elsewhere:
// in a directory of theirs, or one they may write, by swapping the new
// file before its rename; a link planted as index.html (an archive from
// elsewhere may well unpack one) must be replaced, never written through.
TEST_F(ShowAsOthers, ThePageIsWrittenOnlyWhereNoOtherUserCanTurnItElsewhere)
{
    ASSERT_TRUE(ts::test::write_file(tmp_ / "victim", "victim\n"));
    Json m = with_module(bare_manifest(), "a/b", "completed");
    auto bundle = [&](const std::string &name, mode_t mode, uid_t owner) {
        std::string dir = tmp_ / name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
        EXPECT_TRUE(ts::test::write_file(dir + "/manifest.json", m.dump()));
        EXPECT_EQ(::symlink((tmp_ / "victim").c_str(), (dir + "/index.html").c_str()), 0);
        EXPECT_EQ(::lchown((dir + "/index.html").c_str(), owner, owner), 0);
        EXPECT_EQ(::chown((dir + "/manifest.json").c_str(), owner, owner), 0);
        EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    };
    const struct {
        std::string dir;
        std::string refused;  // empty: written
    } cases[] = {
        {bundle("theirs", 0755, kAttacker), "it belongs to uid 65534"},
        {bundle("open", 0777, 0), "others may write it"},
        {bundle("ours", 0700, 0), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        ShowRun run = show(tmp_, {"--html", c.dir});
        struct stat st {};
        ASSERT_EQ(::lstat((c.dir + "/index.html").c_str(), &st), 0);
        if (c.refused.empty()) {
            EXPECT_EQ(run.exit, 0) << run.err;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_NE(
                ts::test::read_file(c.dir + "/index.html").value_or("").find("<!DOCTYPE html>"),
                std::string::npos);
        } else {
            EXPECT_EQ(run.exit, 1);
            EXPECT_NE(run.err.find("will not write in " + c.dir + ": " + c.refused),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_FALSE(ts::test::exists(c.dir + "/index.html.new"));
        }
        EXPECT_EQ(ts::test::read_file(tmp_ / "victim"), "victim\n");
    }
}

}  // namespace
}  // namespace ts::test::service
