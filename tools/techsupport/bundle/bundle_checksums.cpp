/*
 * Reads each file of a bundle back to get its size and SHA-256, keeps them in the order of
 * Bundle::files(), and finds them by path or adds up their sizes.
 */
#include "bundle/bundle_checksums.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/checked_dir.h"
#include "kit/digest.h"
#include "kit/path_parts.h"

namespace ts::svc {

void BundleChecksums::read(const Bundle &bundle)
{
    files_.clear();
    at_.clear();
    for (const std::string &file : bundle.files()) {
        if (file == "manifest.json")
            continue;
        unique_fd dir = bundle.open_dir(parent_of(file), false);
        std::string name = name_of(file);
        std::string what = bundle.path() + "/" + file;
        unique_fd in(ts::open_checked_file(dir.get(), name.c_str(), O_RDONLY, 0));
        if (!in)
            throw std::system_error(errno, std::generic_category(), "open " + what);
        Digest d = sha256_of(in.get(), what);
        // The index is taken before the push, so the first file gets 0, its place in files_.
        at_[file] = files_.size();
        files_.push_back({file, d.size, d.sha256});
    }
}

// The pointer goes into files_ and holds only until the next read(), which clears it.
const BundleFile *BundleChecksums::find(const std::string &path) const
{
    auto it = at_.find(path);
    return it == at_.end() ? nullptr : &files_[it->second];
}

std::uint64_t BundleChecksums::bytes() const
{
    std::uint64_t sum = 0;
    for (const BundleFile &f : files_)
        sum += f.size;
    return sum;
}

}  // namespace ts::svc
