// The complete receive behind tech_ds_sock_recv, for callers inside the
// library whose buffer is zero-filled already.
#pragma once

namespace ts::common {

// tech_ds_sock_recv without its zero fill of buf: a freshly calloc'd body of
// any size stays untouched memory until the bytes arrive.
int recv_exact(int fd, void *buf, int len) noexcept;

}  // namespace ts::common
