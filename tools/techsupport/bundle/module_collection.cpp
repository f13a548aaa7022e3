/*
 * Works out times and sizes for a module's jobs and finds the job of its detail event.
 */
#include "bundle/module_collection.h"

namespace ts::svc {

std::int64_t ms_between(Clock::time_point from, Clock::time_point to)
{
    // The cast drops the fraction: 1999 microseconds give 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::optional<std::int64_t> Job::duration_ms() const
{
    if (!sent())
        return std::nullopt;
    return ms_between(started, ended);
}

std::uint64_t Job::dump_bytes() const
{
    std::uint64_t sum = 0;
    for (const DumpFile &d : dump_files)
        sum += d.bytes;
    return sum;
}

Job *ModuleCollection::detail_job()
{
    // The result points into jobs, so growing that vector invalidates it.
    for (Job &job : jobs)
        if (job.event.code == kDetail)
            return &job;
    return nullptr;
}

}  // namespace ts::svc
