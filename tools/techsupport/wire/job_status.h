// How a module's event stands and how it ended (wire/word_table.h): the
// collection's state machine moves it, the manifest, the progress replies
// and the page carry its identifier.
#pragma once

#include "wire/word_table.h"

namespace ts::svc {

enum class JobStatus {
    kPending,
    kRunning,
    kCompleted,
    kNoSpace,
    kTimedOut,
    kDisconnected,
    kInterrupted,
};

inline constexpr Word<JobStatus> kJobStatusWords[] = {
    {JobStatus::kPending, "pending", "pending"},
    {JobStatus::kRunning, "running", "running"},
    {JobStatus::kCompleted, "completed", "completed"},
    {JobStatus::kNoSpace, "no_space", "no space"},
    {JobStatus::kTimedOut, "timed_out", "timed out"},
    {JobStatus::kDisconnected, "disconnected", "disconnected"},
    {JobStatus::kInterrupted, "interrupted", "interrupted"},
};
static_assert(in_enum_order(kJobStatusWords));

constexpr std::span<const Word<JobStatus>> word_table(JobStatus)
{
    return kJobStatusWords;
}

// How an event can end, in the order the totals and the page's legend give
// them: every event of a finished collection has one of these.
inline constexpr JobStatus kJobEndings[] = {JobStatus::kCompleted, JobStatus::kTimedOut,
                                            JobStatus::kNoSpace, JobStatus::kDisconnected,
                                            JobStatus::kInterrupted};

constexpr bool is_ending(JobStatus s)
{
    for (JobStatus e : kJobEndings)
        if (e == s)
            return true;
    return false;
}

}  // namespace ts::svc
