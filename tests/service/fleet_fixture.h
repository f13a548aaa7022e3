// A fleet's directory as the collection playbook leaves it, made of real
// collections of this machine's service: one directory per device with its
// archive and .sha256, and fleet.json. Its devices: dev-ok (every module
// completed), dev-partial (pkg/hung timed out), dev-tampered (its archive
// changed after its .sha256 was written), dev-liar (a manifest that names
// another host, in markup), dev-gone (unreachable, in fleet.json only); and
// fleet.json names "../escape", which must stay out.
#pragma once

#include <memory>
#include <string>

#include "fake_module.h"
#include "service_harness.h"

namespace ts::test::service {

inline const std::string kLyingHost = "<b id=\"lie\">other-host</b>";

class FleetTest : public ServiceTest {
protected:
    // Returns DIR, a new directory below the scratch.
    std::string make_fleet();

    std::unique_ptr<FakeModule> ok_, hung_;
};

}  // namespace ts::test::service
