// The size and SHA-256 of every file of a bundle but its manifest, as the
// bundle holds it once whole (after redaction a file's size may differ from
// the bytes that were taken): what the manifest lists and its totals count.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ts::svc {

class Bundle;

// A file of the bundle as it stands once whole, for the manifest.
struct BundleFile {
    std::string path;  // relative to the bundle
    std::uint64_t size = 0;
    std::string sha256;
};

class BundleChecksums {
public:
    // Reads every file the bundle holds now back through the bundle's own
    // descriptors: the sums are of what a reader unpacks. Those read before
    // a failure stay. Throws std::system_error.
    void read(const Bundle &bundle);

    // In the order of Bundle::files().
    const std::vector<BundleFile> &files() const { return files_; }
    // The file at path, or null when it has none.
    const BundleFile *find(const std::string &path) const;
    std::uint64_t bytes() const;

private:
    std::vector<BundleFile> files_;
    std::map<std::string, std::size_t> at_;  // path -> its place in files_
};

}  // namespace ts::svc
