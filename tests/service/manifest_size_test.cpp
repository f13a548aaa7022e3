// The bounds `show` puts on a received manifest hold the largest bundle the
// service makes: 1024 modules (the most one uid may register) with every
// one of the 7 collection events, and 4096 registered files (the most one
// uid may register), every name at its longest. The manifest is the one
// the service itself writes for it, and so is the page the archive holds
// before it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bundle/bundle.h"
#include "bundle/bundle_checksums.h"
#include "bundle/finished_collection.h"
#include "bundle/manifest.h"
#include "kit/safe_name.h"
#include "page/page.h"
#include "registry/dump_registrations.h"
#include "registry/registry.h"
#include "show/received_bundle.h"
#include "test_files.h"
#include "wire/control.h"

namespace ts::test::service {
namespace {

using namespace ts::svc;

constexpr int kCollectionEvents = 7;  // basic, detail and the five matches

// Every value of j, itself included, and the deepest nesting below it.
void count(const nlohmann::json &j, std::size_t depth, std::size_t &values, std::size_t &deepest)
{
    ++values;
    deepest = std::max(deepest, depth);
    if (j.is_structured())
        for (const auto &item : j)
            count(item, depth + 1, values, deepest);
}

std::string padded(std::string text, std::size_t size, char with)
{
    text.resize(size, with);
    return text;
}

struct Largest {
    std::size_t modules = Registry::kMaxModulesPerUid;
    std::size_t files = DumpRegistrations::kMaxLinesPerUid;
};

FinishedCollection largest_collection(const std::string &out, const Largest &size)
{
    ts::unique_fd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FinishedCollection c{};
    c.bundle = Bundle::create(std::move(dir), out);
    for (int code = 0; code < kCollectionEvents; ++code)
        c.request.events.push_back({code, code >= kMatchMac ? "00:1a:2b:3c:4d:5e" : ""});
    c.request.command_line = {"techsupport", "collect", "--all"};
    c.started = Clock::now();
    c.started_at = WallClock::now();
    // A registered file's name fills the 512 bytes of its record, in parts
    // that a file system takes.
    std::string source = "/var/log";
    while (source.size() < 511 - 128)
        source += "/" + std::string(100, 'd');
    source += "/";
    for (std::size_t i = 0; i < size.modules; ++i) {
        ModuleCollection m;
        m.reg.name = padded("package-" + std::to_string(i) + "/module-", 32, 'm');
        m.reg.pid = 4000000 + static_cast<int>(i);
        m.peer_uid = 65534;
        m.dir = "modules/" + module_dir_name(m.reg.name);
        m.detail_dir = "details/" + m.reg.name;
        for (const EventRequest &e : c.request.events) {
            Job job;
            job.event = e;
            job.status = JobStatus::kCompleted;
            job.completion = 0;
            job.started = job.ended = c.started + std::chrono::milliseconds(123456);
            job.bytes = 1234567;
            job.output = m.dir + "/" + event_name(e.code) + ".txt";
            c.bundle.create_file(job.output);
            m.jobs.push_back(std::move(job));
        }
        for (std::size_t f = i; f < size.files; f += size.modules) {
            CollectedFile file;
            file.kind = FileKind::kRegistered;
            file.source = padded(source + std::to_string(f), 511, 'f');
            file.via = "socket";
            file.registered_by = Registrant{65534, m.reg.pid};
            file.status = FileStatus::kCopied;
            file.bytes = 1234567;
            file.path = m.dir + "/files" + file.source;
            c.bundle.create_file(*file.path);
            m.files.push_back(std::move(file));
        }
        c.modules.push_back(std::move(m));
    }
    c.events = size.modules * kCollectionEvents;
    c.finished = Clock::now();
    c.finished_at = WallClock::now();
    return c;
}

TEST(ManifestSize, TheLargestBundlesManifestAndPageFitWellWithinWhatShowReads)
{
    ts::test::TempDir tmp;
    FinishedCollection c = largest_collection(tmp.path(), Largest{});
    BundleChecksums sums;
    sums.read(c.bundle);
    const nlohmann::json manifest = manifest_json(c, sums);
    const std::string text = json_text(manifest, 2) + "\n";  // as the bundle has it
    std::size_t values = 0, depth = 0;
    count(manifest, 1, values, depth);
    const std::string page = bundle_page(manifest);
    std::printf("largest manifest: %zu bytes, %zu values, %zu levels; its page %zu bytes\n",
                text.size(), values, depth, page.size());
    // With room to spare: twice what the largest takes.
    EXPECT_LE(2 * text.size(), kMaxManifestBytes);
    EXPECT_LE(2 * values, kMaxManifestValues);
    EXPECT_LE(2 * depth, static_cast<std::size_t>(kMaxManifestDepth));
    const std::string compact = manifest.dump();
    EXPECT_GE(compact.size() / values, 2 * kMinBytesPerValue);
    const std::size_t events = c.modules.size() * kCollectionEvents, files = Largest{}.files;
    EXPECT_GE(compact.size(), 2 * (events * kMinBytesPerEvent + files * kMinBytesPerFile));
    EXPECT_LE(2 * page.size(), kMaxBeforeManifest);
    // And show's own reader takes it.
    EXPECT_EQ(parse_manifest(text, "the largest manifest"), manifest);
    EXPECT_EQ(parse_manifest(compact, "the largest manifest"), manifest);
}

}  // namespace
}  // namespace ts::test::service
