// A collection started for the benchmarks in a scratch temporary root, and
// removed again when the owner goes.
#pragma once

#include <string>

namespace ts::bench::collect {

class Collection {
public:
    // Points TMPDIR at a fresh directory below $TS_BENCH_DIR (else /var/tmp),
    // starts collection for "bench/mod" and writes one text, so that the
    // day's module directory and its first file exist.
    Collection();
    ~Collection();
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;

    // False, with the reason on stderr, when the first text did not land
    // (for example when the space check refuses the file system).
    bool ready() const { return ready_; }
    const std::string &root() const { return root_; }
    std::string module_dir() const;
    std::string numbered_file(int n) const;
    // Removes the numbered files and begins numbering again.
    void restart_numbering() const;

private:
    std::string root_;
    bool ready_ = false;
};

}  // namespace ts::bench::collect
