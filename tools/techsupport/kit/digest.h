// SHA-256 of what a descriptor holds, for the manifest's checksums. The
// hashing itself is nettle's: the archive library the tool already links
// depends on it, so it adds no library to the installed tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace ts::svc {

struct Digest {
    std::uint64_t size = 0;  // bytes read
    std::string sha256;      // 64 lower-case hex digits
};

// A SHA-256 taken piece by piece, for what arrives in parts (the members
// of an archive as they are read).
class Sha256Stream {
public:
    Sha256Stream() { sha256_init(&ctx_); }
    void update(const void *data, std::size_t size);
    Digest finish();

private:
    sha256_ctx ctx_{};
    std::uint64_t size_ = 0;
};

// Reads fd from its current offset to its end. Throws std::system_error
// naming what when a read fails.
Digest sha256_of(int fd, const std::string &what);

// The SHA-256 of text in base64, the form in which a Content-Security-Policy
// names the one inline script or style it lets run.
std::string sha256_base64(std::string_view text);

}  // namespace ts::svc
