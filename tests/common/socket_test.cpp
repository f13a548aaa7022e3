// Unix stream sockets: listening, accepting, connecting, options, modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fd_pair.h"
#include "runtime_root.h"
#include "test_files.h"

namespace {

using ts::test::common::error_text;
using ts::test::common::RuntimeRoot;

// A failed query gives -1, which matches none of the values the tests expect.
int option(int fd, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0)
        return -1;
    return value;
}

// Close-on-exec belongs to the descriptor and is read with F_GETFD. The non-blocking bit below is
// a file status flag, read with F_GETFL.
bool close_on_exec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

bool is_nonblocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

bool has_pending_connection(int listening)
{
    // A listening socket polls as readable when a connection waits to be accepted. The zero
    // timeout makes this a look, not a wait.
    pollfd p{listening, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A path of exactly len characters in root (which must be shorter).
std::string path_of_length(const std::string &root, std::size_t len)
{
    // For a root of 20 characters and len 107 this is 20 + 1 + 86 characters.
    return root + "/" + std::string(len - root.size() - 1, 'q');
}

// GoogleTest builds a new fixture for each test, so every test has its own root and socket paths
// never clash.
class Sockets : public ::testing::Test {
protected:
    RuntimeRoot root_;
    std::string path(const std::string &name) const { return root_.root() + "/" + name; }
};

TEST_F(Sockets, ListenConnectAcceptAndTalk)
{
    const std::string at = path("service.sock");
    int listening = tech_ds_sock_listen(at.c_str());
    ASSERT_GE(listening, 0);
    int client = tech_ds_sock_unix();
    ASSERT_GE(client, 0);
    // One thread can play both sides because the kernel queues the connection until it is accepted
    // below.
    ASSERT_EQ(tech_ds_sock_connect(client, at.c_str()), 0);
    int served = tech_ds_sock_accept(listening);
    ASSERT_GE(served, 0);
    EXPECT_TRUE(close_on_exec(served));

    EXPECT_EQ(tech_ds_sock_send(client, "hello", 5), 5);
    EXPECT_FALSE(is_nonblocking(client));
    char buf[5];
    EXPECT_EQ(tech_ds_sock_recv(served, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Nothing here switched the served end, so receiving is what left it non-blocking. The plain
    // send above left the client blocking.
    EXPECT_TRUE(is_nonblocking(served));

    EXPECT_EQ(tech_ds_sock_send_nbk(served, "back", 4), 4);
    EXPECT_TRUE(is_nonblocking(served));
    EXPECT_EQ(tech_ds_sock_recv(client, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "back");

    for (int fd : {served, client, listening})
        ::close(fd);
    EXPECT_TRUE(root_.messages().empty());
}

TEST_F(Sockets, ListeningSocketOptionsAndStaleFile)
{
    const std::string at = path("stale.sock");
    ASSERT_TRUE(ts::test::write_file(at, "left over"));
    int listening = tech_ds_sock_listen(at.c_str());
    ASSERT_GE(listening, 0) << "a file left at the path is replaced";
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(option(listening, SO_DOMAIN), AF_UNIX);
    EXPECT_EQ(option(listening, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(option(listening, SO_ACCEPTCONN), 1);
    EXPECT_EQ(option(listening, SO_REUSEADDR), 1);
    EXPECT_EQ(option(listening, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(listening, SO_SNDBUF), 2 * 32768) << "the kernel reports twice what was set";
    EXPECT_TRUE(close_on_exec(listening));
    ::close(listening);
}

TEST_F(Sockets, ClientSocketHasASmallSendBuffer)
{
    int client = tech_ds_sock_unix();
    ASSERT_GE(client, 0);
    EXPECT_EQ(option(client, SO_DOMAIN), AF_UNIX);
    EXPECT_EQ(option(client, SO_TYPE), SOCK_STREAM);
    // The kernel doubles the size here too, so 4096 reads back as 8192.
    EXPECT_EQ(option(client, SO_SNDBUF), 2 * 4096);
    EXPECT_TRUE(close_on_exec(client));
    ::close(client);
}

TEST_F(Sockets, ListenSetUpFailuresCleanUp)
{
    // Keeps the subtraction in path_of_length from wrapping: a root of at most 89 characters
    // leaves at least 18 for the name.
    ASSERT_LT(root_.root().size(), 90u);
    ASSERT_TRUE(ts::test::write_file(path("plain"), ""));
    // A plain file at the path is replaced, but a directory has to stay, so bind finds the name
    // taken.
    ASSERT_EQ(::mkdir(path("a-directory").c_str(), 0755), 0);
    // The address holds 108 bytes with the terminator, so 108 characters are one too many. The
    // first 107 are the name that a silently cut copy would have bound.
    const std::string too_long = path_of_length(root_.root(), 108);
    const std::string cut = too_long.substr(0, 107);
    struct {
        const char *name;
        std::string path;
        int err;
    } const cases[] = {
        {"directory that does not exist", path("missing/service.sock"), ENOENT},
        {"below a plain file", path("plain/service.sock"), ENOTDIR},
        {"a directory is in the way", path("a-directory"), EADDRINUSE},
        {"path longer than the address holds", too_long, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log for each case, so the comparison below sees one record and nothing from
        // earlier cases. The socket paths still lie in root_.
        RuntimeRoot log_root;
        // Taken right before the call, so a descriptor that the failed set-up left open would show
        // as a difference.
        const std::vector<int> fds_before = ts::test::open_fds();
        EXPECT_EQ(tech_ds_sock_listen(c.path.c_str()), -1);
        EXPECT_EQ(ts::test::open_fds(), fds_before) << "the socket is closed";
        EXPECT_EQ(log_root.messages(),
                  std::vector<std::string>{"tech-ds-lib: bind socket fail, err: " +
                                           error_text(c.err) + ", path: " + c.path + ".\r\n"});
    }
    EXPECT_FALSE(ts::test::exists(cut)) << "nothing is bound at a cut path";
    // Outside the table because its paths are std::string, which can't hold null.
    EXPECT_EQ(tech_ds_sock_listen(nullptr), -1);
}

TEST_F(Sockets, ConnectRefusesAPathItWouldHaveToCut)
{
    ASSERT_LT(root_.root().size(), 90u);
    const std::string longest = path_of_length(root_.root(), 107);
    int listening = tech_ds_sock_listen(longest.c_str());
    ASSERT_GE(listening, 0) << "107 characters still fit";

    int client = tech_ds_sock_unix();
    ASSERT_GE(client, 0);
    // Cut to 107 characters, this path would be exactly the one being listened on, so a truncating
    // connect would succeed. The name is chosen to make that visible.
    EXPECT_EQ(tech_ds_sock_connect(client, (longest + "x").c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(has_pending_connection(listening)) << "not connected to the cut path";
    // The same socket is used again, which shows that the refusal left it fit to connect. The
    // probe that said no before must now say yes.
    EXPECT_EQ(tech_ds_sock_connect(client, longest.c_str()), 0);
    EXPECT_TRUE(has_pending_connection(listening));
    ::close(client);
    ::close(listening);
}

TEST_F(Sockets, ConnectFailsWithErrnoAndNoRecord)
{
    int client = tech_ds_sock_unix();
    ASSERT_GE(client, 0);
    // Starts from non-blocking, so that the check after the failed connect proves a change of
    // mode.
    tech_ds_sock_nbk(client);
    EXPECT_EQ(tech_ds_sock_connect(client, path("nobody.sock").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(is_nonblocking(client)) << "made blocking first";
    EXPECT_EQ(tech_ds_sock_connect(client, nullptr), -1);
    ::close(client);
    EXPECT_TRUE(root_.messages().empty());
}

TEST_F(Sockets, AcceptFailsOnADescriptorThatDoesNotListen)
{
    int client = tech_ds_sock_unix();
    ASSERT_GE(client, 0);
    // The socket was never put into the listening state, which accept reports as EINVAL.
    EXPECT_EQ(tech_ds_sock_accept(client), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(client);
}

TEST_F(Sockets, ModeSwitchesTouchOnlyTheNonBlockingBit)
{
    const std::string file = path("flags");
    int fd = tech_ds_open(file.c_str());
    ASSERT_GE(fd, 0);
    // The flags as opened are the baseline. Comparing whole values, not just the one bit, also
    // catches a switch that drops or adds another flag.
    const int flags = ::fcntl(fd, F_GETFL);
    tech_ds_sock_nbk(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags | O_NONBLOCK);
    // Setting the mode twice must change nothing; a switch that toggled the bit would fail here.
    tech_ds_sock_nbk(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags | O_NONBLOCK);
    tech_ds_sock_bk(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
    ::close(fd);
    // Errors are ignored.
    tech_ds_sock_bk(fd);
    tech_ds_sock_nbk(-1);
}

}  // namespace
