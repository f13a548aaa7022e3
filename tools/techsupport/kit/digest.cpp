/*
 * Computes SHA-256 with nettle in two output forms. A descriptor is read to its end in chunks and
 * yields hex digits plus a byte count, while text already in memory is hashed in one go and yields
 * base64.
 */
#include "kit/digest.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::svc {
namespace {

std::string hex(sha256_ctx &ctx)
{
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    // High half first, always two digits a byte, so 0x0a gives "0a" and the result is 64
    // characters long.
    for (std::uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

}  // namespace

std::string sha256_base64(std::string_view text)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t *>(text.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    // 32 bytes encode to 44 characters. The raw encoder writes no terminating NUL, so the string
    // is sized exactly.
    std::string out(BASE64_ENCODE_RAW_LENGTH(sizeof digest), '\0');
    base64_encode_raw(out.data(), sizeof digest, digest);
    return out;
}

Digest sha256_of(int fd, const std::string &what)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    Digest d;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read " + what);
        if (n == 0)
            break;
        // A read may return less than the buffer holds; only the n bytes it delivered are hashed
        // and counted.
        sha256_update(&ctx, static_cast<std::size_t>(n), buf.data());
        d.size += static_cast<std::uint64_t>(n);
    }
    d.sha256 = hex(ctx);
    return d;
}

}  // namespace ts::svc
