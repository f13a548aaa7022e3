// Directory trees for the watch benchmarks, made below $TMPDIR (or
// /var/tmp) and removed with their owner.
#pragma once

#include <string>
#include <vector>

namespace ts::bench::watch {

class ScratchTree {
public:
    ScratchTree();
    ~ScratchTree();
    ScratchTree(const ScratchTree &) = delete;
    ScratchTree &operator=(const ScratchTree &) = delete;

    const std::string &root() const { return root_; }
    // Makes root()/relative (its parent must exist) and returns its path.
    std::string dir(const std::string &relative);
    std::string file(const std::string &relative);
    // Every directory made so far, root() included.
    const std::vector<std::string> &dirs() const { return dirs_; }

private:
    std::string root_;
    std::vector<std::string> dirs_;
};

}  // namespace ts::bench::watch
