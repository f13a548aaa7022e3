// Mount directories of the media, shared by the storage table and the media
// homes.
#pragma once

namespace ts::storage {

inline constexpr char k_mnt_mmc0[] = "/mnt/mmc0";
inline constexpr char k_mnt_sd0[] = "/mnt/sd0";
inline constexpr char k_mnt_usb0[] = "/mnt/usb0";
inline constexpr char k_mnt_usb1[] = "/mnt/usb1";
inline constexpr char k_mnt_sata0[] = "/mnt/sata0";
inline constexpr char k_mnt_sata1[] = "/mnt/sata1";

}  // namespace ts::storage
