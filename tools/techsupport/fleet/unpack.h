// `techsupport fleet --unpack`: a verified archive unpacked beside itself,
// so that its bundle's page can be opened. Only what verification read is
// written: regular members with plain names below the archive's top
// directory, each file the manifest lists at the size it gives, and the
// manifest and page; every directory and file is made new (0700, 0600),
// never through a link, never over what is there.
#pragma once

#include <string>

#include "show/received_bundle.h"

namespace ts::svc {

// Unpacks b (an archive) into dir (open, at dir_path) as dir/TOP, unless
// TOP is there already. Throws std::runtime_error.
void unpack_bundle(const ReceivedBundle &b, int dir, const std::string &dir_path);

}  // namespace ts::svc
