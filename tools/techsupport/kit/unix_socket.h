// Unix-domain stream sockets at file-system paths.
#pragma once

#include <string>

#include "internal/unique_fd.h"

namespace ts::svc {

// A socket address carries at most this many characters of a path; a
// longer path is refused, never cut (a cut path names another socket).
constexpr std::size_t kMaxSocketPath = 107;

// Listens at path, non-blocking, on a socket of mode 0666 whatever the
// umask. A stale socket left at path by a service that is gone is replaced;
// a live one, or a file that is not a socket, makes it fail. The directory
// must be one that nobody else can write. Throws std::runtime_error.
unique_fd listen_at(const std::string &path);

// One recv(2) on a non-blocking socket, an interrupted call repeated. No
// bytes and not ended: nothing waits now. Ended: the stream's end, or an
// error that ends it.
struct Received {
    std::size_t bytes = 0;
    bool ended = false;
};
Received receive(int fd, char *buf, std::size_t size);

// Connects (blocking) to the socket at path; an invalid unique_fd with errno set
// on failure.
unique_fd connect_to(const std::string &path);

}  // namespace ts::svc
