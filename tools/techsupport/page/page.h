// index.html, the page of a bundle: a header (where and with what it was
// made, what was asked, how it ended), a table of every module and event
// with links to what each sent, a timeline, and the files the modules
// brought or asked for, with sizes and SHA-256. One file that fetches
// nothing and runs only its own script (page_assets.h), readable with
// script disabled; `collect` writes it beside the manifest, from the same
// data, and `show --html` writes it again from a manifest.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "page/manifest_view.h"

namespace ts::svc {

// link_prefix comes before every link's path: empty for the page at the
// top of the bundle, "NAME/" for a page beside a directory NAME that holds
// the bundle. Links go only to files the manifest lists in the bundle.
std::string bundle_page(const ManifestView &view, const std::string &link_prefix = "");

// The page of a manifest (view_of's errors).
std::string bundle_page(const nlohmann::json &manifest, const std::string &link_prefix = "");

}  // namespace ts::svc
