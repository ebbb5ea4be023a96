// Listens for the server's clients in place of the RPC library and hands every connection it
// accepts over to the library. The library's own listener gives up for good when an accept fails
// for want of descriptors, which shut new clients out until a restart. This one keeps a
// descriptor in reserve: while none is left it spends the reserve to accept each new connection
// and close it at once (the client sees the connection fail rather than wait in the listen
// queue), and as soon as descriptors come back it accepts again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ConnectionAcceptor {
public:
    // Takes over one accepted connection: a connected, non-blocking stream socket.
    using Handler = std::function<void(int connection)>;

    // An accept that fails for another reason, or with no reserve left to shed a connection
    // with, is tried again after this long.
    static constexpr std::chrono::milliseconds kRetryDelay{100};

    // Binds and listens on every address HOST:PORT resolves to, read as the RPC library reads a
    // listening address: "[v6 address]:port" for IPv6, port 0 for one free port shared by all
    // addresses, a wildcard host (0.0.0.0 or [::]) for IPv4 and IPv6 at once. Throws
    // std::runtime_error with the reason when no address can be bound.
    explicit ConnectionAcceptor(const std::string& address);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    // The port listened on: the one the system chose when the address asked for port 0.
    int port() const { return port_; }

    // Starts accepting, on a thread of its own; `handler` runs on that thread.
    void start(Handler handler);

    // Stops accepting and closes the listening sockets, so that later clients are refused.
    // Connections already handed over are not touched. Safe to call more than once.
    void stop();

private:
    void acceptLoop();
    // Accepts every connection waiting on `listener`; false when it must wait kRetryDelay.
    bool acceptWaiting(int listener);
    // Out of descriptors: accepts one waiting connection on the reserve and closes it. False
    // when there is no reserve, or another thread took its descriptor first.
    bool shedOne(int listener);
    void openReserve();
    void closeAll();

    std::vector<int> listeners_;
    int port_ = 0;
    int wakeRead_ = -1;   // readable once stop() asks the thread to end
    int wakeWrite_ = -1;
    int reserve_ = -1;    // a descriptor held only to be given up for shedding a connection
    bool acceptFailing_ = false;  // since the last connection accepted; logged once
    Handler handler_;
    std::thread thread_;
};
