// The main of test programs whose tests start real module processes. A
// module that registers as root creates the device's storage directories
// (/data, /mnt/usb0, ...), so the whole program, and with it every service
// and module it starts, runs in a private root. As another user the
// directories cannot be made and the program runs as it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include "private_root.h"

namespace {

class PrivateRoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        std::vector<dev_t> devices;
        std::string why = ts::test::enter_private_root(devices);
        if (!why.empty())
            GTEST_SKIP() << "a private root is needed for module processes run as root: " << why;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateRoot);
    return RUN_ALL_TESTS();
}
