#include "ConnectionAcceptor.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// What the RPC library listens on when a listening address names no port.
const char* const kDefaultPort = "https";

struct HostAndPort {
    std::string host;
    std::string port;
};

// Splits a listening address as the RPC library does: a bracketed host may hold colons, and an
// unbracketed one with more than one colon is an IPv6 address without a port. False when there
// is no host.
bool splitHostPort(const std::string& address, HostAndPort& out) {
    if (!address.empty() && address[0] == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string::npos) return false;
        out.host = address.substr(1, close - 1);
        const std::string rest = address.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        out.port = rest.empty() ? "" : rest.substr(1);
    } else {
        const std::size_t colon = address.find(':');
        const bool oneColon =
            colon != std::string::npos && address.find(':', colon + 1) == std::string::npos;
        out.host = oneColon ? address.substr(0, colon) : address;
        out.port = oneColon ? address.substr(colon + 1) : "";
    }
    if (out.port.empty()) out.port = kDefaultPort;
    return !out.host.empty();
}

// Close-on-exec and non-blocking, as the RPC library keeps its sockets.
bool setDescriptorFlags(int fd) {
    const int descriptorFlags = fcntl(fd, F_GETFD);
    const int statusFlags = fcntl(fd, F_GETFL);
    return descriptorFlags >= 0 && statusFlags >= 0 &&
           fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) == 0 &&
           fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) == 0;
}

void closeKeepingErrno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

bool isWildcard(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return address.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
}

void setPort(sockaddr_storage& address, int port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<uint16_t>(port));
    }
}

int portOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
               : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return portOf(address);
}

// A listening socket on `address`, or -1 with errno set. A dual-stack IPv6 socket takes IPv4
// clients too. Without SO_REUSEPORT a port that another process listens on stays its own.
int listenOn(const sockaddr_storage& address, bool dualStack) {
    const int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    const int off = 0;
    const socklen_t length =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!setDescriptorFlags(fd) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (dualStack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

// A wildcard host stands for every address of both families, as with the RPC library: one
// dual-stack IPv6 socket, or an IPv4 one where the system has no IPv6.
int listenOnEveryAddress(int port) {
    sockaddr_storage any{};
    any.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_any;
    setPort(any, port);
    const int fd = listenOn(any, true);
    if (fd >= 0 || errno != EAFNOSUPPORT) return fd;
    any = sockaddr_storage{};
    any.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_ANY);
    setPort(any, port);
    return listenOn(any, false);
}

bool connectionWaiting(int listener) {
    pollfd waiting{listener, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1;
}

int acceptConnection(int listener) {
#ifdef __linux__
    return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0 && !setDescriptorFlags(fd)) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
#endif
}

// Requests and answers go out as soon as they are written, as on the RPC library's own
// connections; a peer that has gone must not raise SIGPIPE where send cannot say so.
void setConnectionOptions(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(const std::string& address) {
    HostAndPort hostAndPort;
    if (!splitHostPort(address, hostAndPort)) {
        throw std::runtime_error("Could not listen on " + address + ": no host in the address");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int resolved =
        getaddrinfo(hostAndPort.host.c_str(), hostAndPort.port.c_str(), &hints, &found);
    if (resolved != 0) {
        throw std::runtime_error("Could not listen on " + address + ": " + gai_strerror(resolved));
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    std::string failure = "no address to listen on";
    bool listensEverywhere = false;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        if ((each->ai_family != AF_INET && each->ai_family != AF_INET6) ||
            each->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        sockaddr_storage where{};
        std::memcpy(&where, each->ai_addr, each->ai_addrlen);
        const bool wildcard = isWildcard(where);
        if (wildcard && listensEverywhere) continue;
        // Port 0 asks for a free port: the first address gets one, the others take the same.
        if (port_ != 0) setPort(where, port_);
        const int fd = wildcard ? listenOnEveryAddress(portOf(where)) : listenOn(where, false);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        if (port_ == 0) port_ = boundPort(fd);
        listeners_.push_back(fd);
        listensEverywhere = listensEverywhere || wildcard;
    }
    if (listeners_.empty()) {
        throw std::runtime_error("Could not listen on " + address + ": " + failure);
    }
    int wake[2];
    if (pipe(wake) != 0) {
        failure = std::strerror(errno);
        closeAll();
        throw std::runtime_error("Could not listen on " + address + ": " + failure);
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    fcntl(wakeRead_, F_SETFD, FD_CLOEXEC);
    fcntl(wakeWrite_, F_SETFD, FD_CLOEXEC);
    openReserve();
}

ConnectionAcceptor::~ConnectionAcceptor() { stop(); }

void ConnectionAcceptor::start(Handler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread(&ConnectionAcceptor::acceptLoop, this);
}

void ConnectionAcceptor::stop() {
    if (thread_.joinable()) {
        const char wake = 1;
        while (write(wakeWrite_, &wake, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    closeAll();
}

void ConnectionAcceptor::closeAll() {
    for (int fd : listeners_) close(fd);
    listeners_.clear();
    for (int* fd : {&wakeRead_, &wakeWrite_, &reserve_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void ConnectionAcceptor::openReserve() {
    if (reserve_ < 0) reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionAcceptor::acceptLoop() {
    // The wake-up first, then the listeners. While waiting out a failure only the wake-up is
    // watched: a listener with connections it cannot take would wake poll again at once.
    std::vector<pollfd> watched{{wakeRead_, POLLIN, 0}};
    for (int fd : listeners_) watched.push_back({fd, POLLIN, 0});
    bool waitBeforeRetry = false;
    while (true) {
        for (pollfd& each : watched) each.revents = 0;
        const int timeout = waitBeforeRetry ? static_cast<int>(kRetryDelay.count()) : -1;
        const int ready = poll(watched.data(), waitBeforeRetry ? 1 : watched.size(), timeout);
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kRetryDelay);
            continue;
        }
        if (watched[0].revents != 0) return;
        bool retry = false;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (waitBeforeRetry || watched[i].revents != 0) {
                retry = !acceptWaiting(watched[i].fd) || retry;
            }
        }
        waitBeforeRetry = retry;
    }
}

bool ConnectionAcceptor::acceptWaiting(int listener) {
    while (true) {
        openReserve();
        const int connection = acceptConnection(listener);
        if (connection >= 0) {
            acceptFailing_ = false;
            setConnectionOptions(connection);
            handler_(connection);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        // The waiting connection went away or was interrupted: take the next one.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        const bool outOfDescriptors = error == EMFILE || error == ENFILE;
        if (!acceptFailing_) {
            acceptFailing_ = true;
            std::fprintf(stderr, "Could not accept a connection: %s; %s\n", std::strerror(error),
                         outOfDescriptors ? "new connections are closed until descriptors are free"
                                          : "trying again");
        }
        if (!outOfDescriptors || !shedOne(listener)) return false;
        // Without a descriptor accept fails whether or not a connection waits, so only a
        // waiting connection is worth the reserve.
        if (!connectionWaiting(listener)) return true;
    }
}

bool ConnectionAcceptor::shedOne(int listener) {
    if (reserve_ < 0) return false;
    close(reserve_);
    reserve_ = -1;
    const int connection = accept(listener, nullptr, nullptr);
    const bool stolen = connection < 0 && (errno == EMFILE || errno == ENFILE);
    if (connection >= 0) close(connection);
    openReserve();
    return !stolen;
}
