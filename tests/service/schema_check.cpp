/*
 * Writes each JSON document to a file of its own, runs the Python checker once over all of them,
 * and picks each verdict out of its standard output by the path that was passed.
 */
#include "schema_check.h"

#include <gtest/gtest.h>

#include "service_harness.h"

namespace ts::test::service {

std::vector<std::string> schema_verdicts(const ts::test::TempDir &tmp, const std::string &schema,
                                         const std::vector<nlohmann::json> &documents,
                                         const std::vector<std::string> &others)
{
    std::vector<std::string> argv = {"/usr/bin/python3", SCHEMA_CHECK};
    for (const std::string &other : others) {
        argv.emplace_back("--with");
        argv.push_back(other);
    }
    argv.push_back(schema);
    // Index of the first document path, so argv[first + i] belongs to documents[i] in the verdict
    // loop. With two others, argv holds 2 + 4 + 1 = 7 entries here and first is 7.
    const std::size_t first = argv.size();
    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::string path = tmp / ("document" + std::to_string(i) + ".json");
        EXPECT_TRUE(ts::test::write_file(path, documents[i].dump(2)));
        argv.push_back(path);
    }
    Process p(Process::Program{}, argv, tmp.path(), tmp / "proc");
    int exit = p.wait();
    EXPECT_NE(exit, 2) << "the checker could not run:\n" << p.err();
    std::vector<std::string> verdicts;
    std::string out = p.out();
    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::string prefix = argv[first + i] + ": ";
        std::size_t at = out.find(prefix);
        if (at == std::string::npos) {
            verdicts.emplace_back("no verdict");
            continue;
        }
        at += prefix.size();
        // On a last line without a newline, find gives npos and substr takes the rest of the text.
        verdicts.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return verdicts;
}

}  // namespace ts::test::service
