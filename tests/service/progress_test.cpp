#include "client/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(bool terminal)
{
    std::FILE *f = std::tmpfile();
    ts::svc::Progress p(f, terminal);
    p.update(0, 4, "");
    p.update(1, 4, "pkg/mod basic completed");
    p.update(4, 4, "last");
    p.finish();
    std::rewind(f);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    std::fclose(f);
    return out;
}

TEST(Progress, LinesForAProgramABarForATerminal)
{
    EXPECT_EQ(run(false),
              "PROGRESS 0/4\nPROGRESS 1/4 pkg/mod basic completed\nPROGRESS 4/4 last\n");
    std::string bar = run(true);
    EXPECT_EQ(bar.rfind("\r\033[K[------------------------------] 0/4 ", 0), 0u) << bar;
    EXPECT_NE(bar.find("\r\033[K[#######-----------------------] 1/4 pkg/mod basic completed"),
              std::string::npos)
        << bar;
    EXPECT_NE(bar.find("\r\033[K[##############################] 4/4 last\n"), std::string::npos)
        << bar;
    EXPECT_EQ(bar.find("PROGRESS"), std::string::npos);
}

}  // namespace
