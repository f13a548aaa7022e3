// The bundle completed once its collection's events have ended: what the
// detail directories gave recorded, the modules' files gathered, redaction,
// the checksums, the manifest and its page, the archive, and the bundle
// given to its requester. The first failure to write decides the outcome;
// what follows it is still tried where a partial bundle gains by it (its
// manifest above all), and the manifest says what the bundle lacks.
#pragma once

#include <string>
#include <vector>

#include "bundle/bundle_checksums.h"
#include "bundle/collection_result.h"
#include "bundle/finished_collection.h"
#include "bundle/redaction.h"
#include "registry/dump_registrations.h"

namespace ts::svc {

class BundleCompletion {
public:
    explicit BundleCompletion(FinishedCollection collection);

    // The files registered for each module are taken from registrations
    // (known_names splits their lines) and the shared list.
    CollectionResult complete(const DumpRegistrations &registrations,
                              const std::vector<std::string> &known_names, const SharedList &list);

private:
    void record_taken(const FinishedDetailDir &d);
    void take_modules_files(const DumpRegistrations &registrations,
                            const std::vector<std::string> &known_names, const SharedList &list);
    void redact_bundle();
    void redact_file(const std::string &file);
    bool gives_away() const;
    void give(int fd, const std::string &what) const;
    // The manifest and the page; with replace, each through a new file
    // renamed over the one there.
    void write_manifest(bool replace);
    void write_top_file(const std::string &name, const std::string &text, bool replace);
    void write_archive_beside();
    // ARCHIVE.sha256 beside the archive, for `sha256sum -c`.
    void write_checksum_beside();
    // A file beside the bundle that could not be written: the failure
    // noted, and the manifest written again to say what is missing.
    void note_missing_beside(const std::string &file, const std::string &error);
    void hand_over_bundle();

    FinishedCollection c_;
    BundleChecksums sums_;
    Redactor redactor_;
    std::string map_temp_;        // the redaction map, beside the bundle, not yet renamed
    std::string archive_;         // once written whole
    std::string archive_sha256_;  // of the bytes written to it
};

}  // namespace ts::svc
