/*
 * Builds a fleet directory from two real collections, one complete and one where a module hangs,
 * and derives the altered devices from the complete one. Each archive is placed with its checksum
 * file in a directory named after its device, and fleet.json is written last to describe them all.
 * Some of its entries deliberately disagree with the files, so that a reader of the fleet has to
 * check them.
 */
#include "fleet_fixture.h"

#include <sys/stat.h>

#include "bundle/tarball.h"
#include "test_archive.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

std::string base_name(const std::string &path)
{
    // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

std::string sha256_line(const ts::test::TempDir &tmp, const std::string &path)
{
    Process p(Process::Program{}, {"/usr/bin/sha256sum", path}, tmp.path(), tmp / "proc");
    EXPECT_EQ(p.wait(), 0) << p.err();
    // Keeps the 64 hex digits and rebuilds the rest, because the tool prints the path it was given
    // while the line should name just the file.
    return p.out().substr(0, 64) + "  " + base_name(path) + "\n";
}

// The archive and its .sha256 into DIR/device/; the archive's bytes may
// be given in place of the original's.
void place(const std::string &dir, const std::string &device, const std::string &archive,
           const std::string *bytes = nullptr)
{
    const std::string into = dir + "/" + device;
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    const std::string name = base_name(archive);
    ASSERT_TRUE(ts::test::write_file(into + "/" + name,
                                     bytes ? *bytes : ts::test::read_file(archive).value()));
    // The checksum is the original's even when other bytes were written, which is what makes a
    // changed archive fail it.
    ASSERT_TRUE(ts::test::write_file(into + "/" + name + ".sha256",
                                     ts::test::read_file(archive + ".sha256").value()));
}

}  // namespace

std::string FleetTest::make_fleet()
{
    // Both modules are fixture members, so they stay connected after this function returns.
    ok_ = std::make_unique<FakeModule>(paths_, "pkg/ok", 1u << ts::svc::kBasic, answer("fine\n"));
    hung_ = std::make_unique<FakeModule>(paths_, "pkg/hung", 1u << ts::svc::kBasic,
                                         never_complete("started\n"));
    wait_connected("pkg/ok");
    wait_connected("pkg/hung");
    // Asks both modules. pkg/hung prints but never completes, so its event runs into the 1 second
    // limit and the exit code is 2.
    CollectRun partial = collect({"--basic", "--timeout", "1"});
    EXPECT_EQ(partial.exit, 2) << partial.err;
    // pkg/hung is still connected, so the module has to be named to get a complete bundle.
    CollectRun complete = collect({"--basic", "--module", "pkg/ok"});
    EXPECT_EQ(complete.exit, 0) << complete.err;

    std::string dir = tmp_ / "fleet";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    place(dir, "dev-ok", complete.archive);
    place(dir, "dev-partial", partial.archive);
    std::string tampered = ts::test::read_file(complete.archive).value();
    // Flips one bit in the middle; the size stays the same and only the content differs.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
    place(dir, "dev-tampered", complete.archive, &tampered);

    // The liar: the same bundle with another host in its manifest, packed
    // again, with a .sha256 of its own, so that only its claim differs.
    std::vector<Member> members;
    for (const ts::svc::ArchiveEntry &e : ts::svc::read_archive(complete.archive)) {
        std::string content = e.content;
        // Compares the last part of the name, whatever directory the entry lies in.
        if (base_name(e.name) == "manifest.json") {
            nlohmann::json m = nlohmann::json::parse(content);
            m["host"]["name"] = kLyingHost;
            content = m.dump(2);
        }
        members.push_back({e.name, AE_IFREG, content});
    }
    // Keeps the original's file name, so the bundle path given for dev-liar below is right as
    // well.
    const std::string liar = tmp_ / base_name(complete.archive);
    write_tar_gz(liar, members);
    EXPECT_TRUE(ts::test::write_file(liar + ".sha256", sha256_line(tmp_, liar)));
    place(dir, "dev-liar", liar);

    nlohmann::json devices = nlohmann::json::array();
    // dev-tampered is entered as "ok", so its failure can only be found from the checksum.
    for (const char *name : {"dev-ok", "dev-partial", "dev-tampered", "dev-liar"})
        devices.push_back({{"name", name},
                           {"outcome", std::string(name) == "dev-partial" ? "partial" : "ok"},
                           {"reason", nullptr},
                           {"bundle", std::string(name) + "/" + base_name(complete.archive)},
                           {"case_id", "CASE-7"},
                           {"duration_s", 1.5}});
    // Index 1 is dev-partial, whose archive comes from the other collection and has its own name.
    devices[1]["bundle"] = "dev-partial/" + base_name(partial.archive);
    devices.push_back({{"name", "dev-gone"},
                       {"outcome", "unreachable"},
                       {"reason", "Failed to connect to the host via ssh: Connection refused"}});
    // Seen from the fleet directory this name leads to "escape" beside it, where a test can look
    // for anything written.
    devices.push_back({{"name", "../escape"}, {"outcome", "ok"}, {"bundle", "../../etc/passwd"}});
    EXPECT_TRUE(ts::test::write_file(
        dir + "/fleet.json", nlohmann::json({{"format", 1}, {"devices", devices}}).dump(2)));
    return dir;
}

}  // namespace ts::test::service
