// The manifest's vocabularies: every value written as an identifier reads
// back as itself, and what a manifest from elsewhere holds beyond them
// keeps its text and names nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "page/manifest_view.h"
#include "wire/file_kind.h"
#include "wire/file_status.h"
#include "wire/job_status.h"

namespace ts::test::service {
namespace {

using svc::FileKind;
using svc::FileStatus;
using svc::JobStatus;
using svc::ReadName;

// Each row's identifier names its own value and no other row's; every
// value has words, and no two values read the same to a reader.
template <typename E>
void expect_round_trip(const char *vocabulary)
{
    std::set<std::string_view> ids, words;
    for (const svc::Word<E> &w : word_table(E{})) {
        EXPECT_EQ(svc::named<E>(svc::identifier(w.value)), w.value)
            << vocabulary << " " << w.identifier;
        EXPECT_TRUE(ids.insert(w.identifier).second) << vocabulary << " " << w.identifier;
        EXPECT_TRUE(words.insert(w.words).second) << vocabulary << " " << w.words;
        EXPECT_FALSE(w.words.empty()) << vocabulary << " " << w.identifier;
    }
}

TEST(Vocabulary, EveryIdentifierReadsBackAsItsValue)
{
    expect_round_trip<JobStatus>("job status");
    expect_round_trip<FileStatus>("file status");
    expect_round_trip<FileKind>("file kind");
}

TEST(Vocabulary, WordsAreWhatAReaderIsShown)
{
    EXPECT_EQ(svc::identifier(FileStatus::kNotRegular), "not_regular");
    EXPECT_EQ(svc::words(FileStatus::kNotRegular), "not a regular file");
    EXPECT_EQ(svc::words(JobStatus::kTimedOut), "timed out");
    EXPECT_EQ(svc::words(FileKind::kExperCollect), "experience collection");
}

TEST(Vocabulary, NamesFromElsewhereKeepTheirTextAndNameNothing)
{
    for (const char *text : {"", "Copied", "copied ", "not a regular file", "unknown", "\x1b[2J"}) {
        ReadName<FileStatus> read(text);
        EXPECT_FALSE(read.value) << text;
        EXPECT_EQ(read.words_or_text(), text);
    }
    ReadName<FileStatus> known(std::string("not_regular"));
    EXPECT_TRUE(known.is(FileStatus::kNotRegular));
    EXPECT_EQ(known.words_or_text(), "not a regular file");
}

TEST(Vocabulary, AManifestRecordsOnlyEndingsOfEvents)
{
    for (JobStatus ending : svc::kJobEndings)
        EXPECT_EQ(svc::ending_named(std::string(svc::identifier(ending))).value, ending);
    for (const char *unfinished : {"pending", "running"}) {
        ReadName<JobStatus> read = svc::ending_named(unfinished);
        EXPECT_FALSE(read.value) << unfinished;
        EXPECT_EQ(read.text, unfinished);
    }
}

}  // namespace
}  // namespace ts::test::service
