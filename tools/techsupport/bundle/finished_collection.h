// What the collection's state machine hands to the bundle's completion once
// every event has ended: the request, the modules with their events, the
// detail directories and what was taken back from them, the timings, the
// warnings, the first failure and the bundle itself, still partial. The
// completion adds what the bundle lacks and its own end time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/detail_dir.h"
#include "bundle/module_collection.h"
#include "kit/first_failure.h"
#include "wire/request.h"

namespace ts::svc {

// The user who asked for the collection: the bundle is theirs.
struct Requester {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A detail directory once taken back, and the modules (places in
// FinishedCollection::modules, all of one name and uid) that wrote there.
struct FinishedDetailDir {
    std::string relative;
    std::vector<std::size_t> modules;
    TakenBack back;
};

struct FinishedCollection {
    CollectRequest request;
    std::string runtime_root;  // the temporary root the runtime files are read below
    Requester requester;
    Bundle bundle;
    std::vector<ModuleCollection> modules;
    std::vector<FinishedDetailDir> detail_dirs;
    std::size_t events = 0;  // in every module's plan, all ended
    // The first events sent; the manifest written.
    Clock::time_point started, finished;
    WallClock::time_point started_at, finished_at;
    std::string interrupted;           // why the collection was cut short, or empty
    FirstFailure failure;              // the first failure to write the bundle
    std::vector<std::string> missing;  // what the bundle lacks, once its writing failed
    std::vector<std::string> warnings;
};

}  // namespace ts::svc
