// The CLI-support mask: which storage kinds the product's CLI offers.
#pragma once

#include <cstddef>

namespace ts::storage {

// Size of the buffer that holds a support list.
constexpr std::size_t k_support_list_size = 128;

// Picks the support list of this product into buf (bufsz bytes): the line
// of "/etc/fsui_config/fsui_cli_pid_new", else of
// "/etc/fsui_config/fsui_cli_pid_all", that begins with the product id and
// ":" (letter case ignored), else the first line of
// "/etc/fsui_config/fsui_cli". 0 with the list in buf, or the result of
// reading that last file (-2 when it is missing).
int fs_find_cli_support(char *buf, std::size_t bufsz);

// Resets the mask to the flash kind alone, which is always supported.
void init_fs_support() noexcept;

// Sets the bit of every CLI keyword ("usb0:", "flash2:", ...) that occurs
// anywhere in conf, case-sensitively.
void set_fs_support(const char *conf);

}  // namespace ts::storage
