// The server's listener on real sockets: which addresses it listens on, what it hands over,
// that it turns new connections away at once while the process has no descriptor left and
// accepts again once descriptors are back, and that stopping refuses later clients.
#include "ConnectionAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the acceptor handed over, kept open until the test ends.
class Handed {
public:
    ConnectionAcceptor::Handler handler() {
        return [this](int connection) {
            std::lock_guard<std::mutex> lock(mutex_);
            const int flags = fcntl(connection, F_GETFL);
            int noDelay = 0;
            socklen_t length = sizeof noDelay;
            getsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
            nonBlockingWithoutDelay_ =
                nonBlockingWithoutDelay_ && (flags & O_NONBLOCK) != 0 && noDelay != 0;
            connections_.push_back(connection);
            arrived_.notify_all();
        };
    }

    ~Handed() {
        for (int fd : connections_) close(fd);
    }

    // Waits until `count` connections have been handed over; false after 10 s.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return connections_.size() >= count; });
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }

    bool allNonBlockingWithoutDelay() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nonBlockingWithoutDelay_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<int> connections_;
    bool nonBlockingWithoutDelay_ = true;
};

bool hasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// A client socket, not yet connected.
int clientSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, int family, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    return connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// Connects a new client to the loopback address of `family`; the socket, or -1.
int connectClient(int family, int port) {
    const int fd = clientSocket(family);
    if (fd >= 0 && !connectTo(fd, family, port)) {
        close(fd);
        return -1;
    }
    return fd;
}

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether the server side closed the connection within 5 s (end of file or a reset).
bool closedByServer(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return false;
    char byte = 0;
    return recv(fd, &byte, 1, 0) <= 0;
}

TEST(ConnectionAcceptorTest, ListensOnEveryAddressTheHostStandsFor) {
    const bool ipv6 = hasIpv6Loopback();
    struct Case {
        std::string address;
        std::vector<int> reachableFamilies;
    };
    std::vector<Case> cases = {
        {"127.0.0.1:0", {AF_INET}},
        {"localhost:0", {AF_INET}},
        {"0.0.0.0:0", ipv6 ? std::vector<int>{AF_INET, AF_INET6} : std::vector<int>{AF_INET}},
    };
    if (ipv6) {
        cases.push_back({"[::1]:0", {AF_INET6}});
        cases.push_back({"[::]:0", {AF_INET, AF_INET6}});
    }
    for (const Case& c : cases) {
        Handed handed;
        ConnectionAcceptor acceptor(c.address);
        EXPECT_NE(acceptor.port(), 0) << c.address;
        acceptor.start(handed.handler());
        std::vector<int> clients;
        for (int family : c.reachableFamilies) {
            clients.push_back(connectClient(family, acceptor.port()));
            EXPECT_GE(clients.back(), 0) << c.address << " family " << family;
        }
        EXPECT_TRUE(handed.waitFor(clients.size())) << c.address;
        EXPECT_TRUE(handed.allNonBlockingWithoutDelay()) << c.address;
        acceptor.stop();
        for (int fd : clients) close(fd);
    }
}

TEST(ConnectionAcceptorTest, AnAddressThatCannotBeBoundIsRefused) {
    ConnectionAcceptor taken("127.0.0.1:0");
    const std::vector<std::string> addresses = {
        "192.0.2.1:0",                                // not an address of this machine
        "127.0.0.1:notaport",                         // a port that is no number or service
        ":0",                                         // no host
        "::1:50051",                                  // IPv6 without brackets
        "[::1:50051",                                 // an unclosed bracket
        "127.0.0.1:" + std::to_string(taken.port()),  // a port another socket listens on
    };
    for (const std::string& address : addresses) {
        EXPECT_THROW(ConnectionAcceptor{address}, std::runtime_error) << address;
    }
}

// The process's soft descriptor limit lowered for one test, and every descriptor under it
// taken by copies of one file.
class DescriptorsRunOut : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }

    void TearDown() override {
        giveBack();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

    // True when the table is full.
    bool takeEveryDescriptor() {
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
            held_.push_back(fd);
        }
        return errno == EMFILE;
    }

    void giveBack() {
        for (int fd : held_) close(fd);
        held_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(DescriptorsRunOut, NewConnectionsAreClosedAtOnceThenAcceptedOnceDescriptorsAreBack) {
    Handed handed;
    ConnectionAcceptor acceptor("127.0.0.1:0");
    acceptor.start(handed.handler());
    // The clients' own sockets are made while there is room for them.
    std::vector<int> turnedAway;
    for (int i = 0; i < 5; ++i) turnedAway.push_back(clientSocket(AF_INET));
    ASSERT_TRUE(takeEveryDescriptor());

    for (int fd : turnedAway) {
        ASSERT_TRUE(connectTo(fd, AF_INET, acceptor.port()));
        EXPECT_TRUE(closedByServer(fd));
    }
    // With nothing waiting the acceptor waits too, although accept would fail at once.
    const double busyBefore = processorSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(processorSeconds() - busyBefore, 0.1);
    EXPECT_EQ(handed.count(), 0u);

    giveBack();
    for (int fd : turnedAway) close(fd);
    const int client = connectClient(AF_INET, acceptor.port());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(handed.waitFor(1));
    close(client);
}

TEST(ConnectionAcceptorTest, StoppingRefusesLaterClients) {
    Handed handed;
    ConnectionAcceptor acceptor("127.0.0.1:0");
    acceptor.start(handed.handler());
    const int before = connectClient(AF_INET, acceptor.port());
    ASSERT_GE(before, 0);
    ASSERT_TRUE(handed.waitFor(1));
    acceptor.stop();
    acceptor.stop();
    EXPECT_LT(connectClient(AF_INET, acceptor.port()), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(handed.count(), 1u);
    close(before);
}

}  // namespace
