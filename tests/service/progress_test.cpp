/*
 * Drives a Progress through its updates, waiting reports and ticks, and compares the exact text it
 * leaves in a temporary file. The caller passes in each time, so seconds go by without sleeping
 * and the results don't depend on the machine's speed. One set of calls is checked in both forms,
 * lines for a program and a bar redrawn in place for a terminal.
 */
#include "client/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using std::chrono::milliseconds;
using ts::svc::Progress;

// What p wrote to f so far.
std::string written(std::FILE *f)
{
    std::fflush(f);
    // Reading from the start up to the end of the file leaves the position at the end, so p can go
    // on writing after this and a later call returns the whole output again.
    std::rewind(f);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    return out;
}

std::string run(bool terminal)
{
    std::FILE *f = std::tmpfile();
    Progress p(f, terminal);
    Progress::Clock::time_point t0{};
    p.update(0, 4, "", t0);
    p.update(1, 4, "pkg/mod basic completed", t0);
    p.update(4, 4, "last", t0);
    p.finish();
    std::string out = written(f);
    std::fclose(f);
    return out;
}

TEST(Progress, LinesForAProgramABarForATerminal)
{
    // An empty label leaves no space after the count, and finish() adds nothing to this form.
    EXPECT_EQ(run(false),
              "PROGRESS 0/4\nPROGRESS 1/4 pkg/mod basic completed\nPROGRESS 4/4 last\n");
    std::string bar = run(true);
    // The bar has 30 cells, filled by whole ones: 1 of 4 is 7.5, drawn as 7.
    EXPECT_EQ(bar.rfind("\r\033[K[------------------------------] 0/4 ", 0), 0u) << bar;
    EXPECT_NE(bar.find("\r\033[K[#######-----------------------] 1/4 pkg/mod basic completed"),
              std::string::npos)
        << bar;
    EXPECT_NE(bar.find("\r\033[K[##############################] 4/4 last\n"), std::string::npos)
        << bar;
    EXPECT_EQ(bar.find("PROGRESS"), std::string::npos);
}

// The service tells what it waits for when that changes; the waits grow
// with the client's own clock from there.
TEST(Progress, TheBarSaysWhatItWaitsForAndHowLong)
{
    std::FILE *f = std::tmpfile();
    Progress p(f, true, 160);
    Progress::Clock::time_point t0 = Progress::Clock::now();
    p.update(1, 3, "net/routing detail completed", t0);
    // A waiting time is what was reported plus what has passed since t0: 500 ms and 1500 ms make
    // 2.0s, 0 and 1500 ms make 1.5s.
    p.waiting({{"rt/hangd", "basic", 500, 3}, {"net/ifd", "detail", 0, 200}}, t0);
    p.tick(t0 + milliseconds(1500));
    std::string out = written(f);
    std::string last = out.substr(out.rfind("\r\033[K"));
    EXPECT_EQ(last, "\r\033[K[##########--------------------] 1/3 net/routing detail completed; "
                    "waiting: rt/hangd basic 2.0s/3s, net/ifd detail 1.5s/200s")
        << out;
    // More than a line holds: as many as fit, then how many more.
    std::vector<Progress::Waiting> many;
    many.reserve(20);
    for (int i = 0; i < 20; ++i)
        many.push_back({"mod/" + std::to_string(i), "basic", 0, 200});
    p.waiting(many, t0);
    out = written(f);
    // Skips the four characters that return to the line's start and clear it, so that only visible
    // text counts against the width of 160.
    last = out.substr(out.rfind("\r\033[K") + 4);
    EXPECT_LT(last.size(), 160u) << last;
    EXPECT_NE(last.find("waiting: mod/0 basic 0.0s/200s, mod/1 basic"), std::string::npos) << last;
    EXPECT_NE(last.find(" more"), std::string::npos) << last;
    EXPECT_EQ(last.find("mod/19"), std::string::npos) << last;
    std::fclose(f);
}

TEST(Progress, OffATerminalAWaitingLineEveryFiveSecondsWhileSomethingIsPending)
{
    std::FILE *f = std::tmpfile();
    Progress p(f, false);
    Progress::Clock::time_point t0 = Progress::Clock::now();
    p.update(0, 2, "", t0);
    p.waiting({{"rt/hangd", "basic", 0, 30}, {"net/ifd", "basic", 0, 30}}, t0);
    p.tick(t0 + milliseconds(4900));
    EXPECT_EQ(written(f), "PROGRESS 0/2\n");
    p.tick(t0 + milliseconds(5000));
    p.tick(t0 + milliseconds(7000));
    p.update(1, 2, "net/ifd basic completed", t0 + milliseconds(8000));
    p.waiting({{"rt/hangd", "basic", 8000, 30}}, t0 + milliseconds(8000));
    // The last waiting lines came at 5000, so 5100 ms have passed. The update and the new report
    // at 8000 must not restart the five seconds, or nothing would be printed here. The time shown
    // is 8000 + 2100 ms.
    p.tick(t0 + milliseconds(10100));
    p.waiting({}, t0 + milliseconds(11000));
    p.tick(t0 + milliseconds(16000));
    EXPECT_EQ(written(f), "PROGRESS 0/2\n"
                          "WAITING rt/hangd basic 5.0s/30s\n"
                          "WAITING net/ifd basic 5.0s/30s\n"
                          "PROGRESS 1/2 net/ifd basic completed\n"
                          "WAITING rt/hangd basic 10.1s/30s\n");
    std::fclose(f);
}

}  // namespace
