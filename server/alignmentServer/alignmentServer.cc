// quorvale-alignment-server: loads the alignment models once, then answers AlignmentService.Align
// over plaintext gRPC (AlignmentServiceImpl) on the connections that its own listener accepts
// (ConnectionAcceptor). SIGINT and SIGTERM end the process with status 0: during start-up at
// once, afterwards by an orderly shutdown that gives running calls a grace period, then stops
// their jobs.

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "AlignmentServiceImpl.h"
#include "ConnectionAcceptor.h"
#include "engine/Aligner.h"

using QuorvaleTextAudioAlignment::Aligner;

namespace {

const char* const kUsage = "Usage: quorvale-alignment-server DATA_DIRECTORY [PORT] [HOST]";
const char* const kDefaultPort = "50051";
const char* const kDefaultHost = "localhost";

// Calls still running when the server is told to stop get this long to finish; then their jobs
// are asked to stop and the calls are cancelled. A second signal ends the wait at once.
constexpr std::chrono::seconds kShutdownGrace{10};

// The termination signals are blocked in every thread (threads inherit the mask of the thread
// that makes them, so main blocks them before anything else runs) and collected synchronously
// by one watcher thread.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// What the watcher thread shares with the main thread. Never destroyed: the watcher may still
// be waiting for a signal while the process exits.
struct Termination {
    std::mutex mutex;
    std::condition_variable signalled;
    AlignmentServiceImpl* service = nullptr;  // set while the server serves
    int signals = 0;
};

Termination& termination() {
    static Termination* const state = new Termination;
    return *state;
}

// Before the server serves there is nothing to wind down: a signal ends the process at once,
// without waiting for the models to finish loading. Afterwards the first signal starts the
// shutdown on the main thread and a second one stops the running jobs without waiting out the
// grace period.
void watchTerminationSignals() {
    const sigset_t signals = terminationSignals();
    Termination& state = termination();
    while (true) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.service == nullptr) {
            if (state.signals == 0) _exit(EXIT_SUCCESS);
            continue;  // the server has already shut down; main is on its way out
        }
        if (++state.signals >= 2) state.service->stopJobsAt(std::chrono::steady_clock::now());
        state.signalled.notify_all();
    }
}

// While `service` is set, a signal asks for the orderly shutdown instead of ending the process.
void setServing(AlignmentServiceImpl* service) {
    std::lock_guard<std::mutex> lock(termination().mutex);
    termination().service = service;
}

void waitForSignals(int count) {
    Termination& state = termination();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.signalled.wait(lock, [&] { return state.signals >= count; });
}

// Refuses new clients, gives running calls the grace period (cut short by a second signal),
// then stops every job still running, so that the server's own wait for its calls ends promptly.
void shutDown(grpc::Server& server, ConnectionAcceptor& acceptor, AlignmentServiceImpl& service) {
    acceptor.stop();
    service.stopJobsAt(std::chrono::steady_clock::now() + kShutdownGrace);
    server.Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    server.Wait();
    setServing(nullptr);
}

// Every client connection holds a descriptor, and every job one more while it reads its audio:
// the common default soft limit of 1024 is soon spent by idle connections, while the hard limit
// is usually far higher. Running short is not fatal (a job then says the server has too many
// files open), so a refusal only earns a warning.
void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX, and its hard limit is often unlimited.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (wanted <= limit.rlim_cur) return;
    const rlim_t current = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "Warning: could not raise the open-files limit from " << current << " to "
                  << wanted << ": " << std::strerror(errno) << std::endl;
    }
}

}  // namespace

// Loads every model, then serves on `address` until a termination signal arrives. Start-up
// failures are thrown; main reports them.
void RunServer(std::string dataDirectory, std::string address) {
    Aligner::setExternalDataDirectory(dataDirectory);
    Aligner::prepareResources();

    AlignmentServiceImpl service;
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) throw std::runtime_error("Could not bind server to target port");
    // The server has no listening port of its own: the acceptor hands it every connection.
    std::unique_ptr<ConnectionAcceptor> acceptor;
    try {
        acceptor = std::make_unique<ConnectionAcceptor>(address);
    } catch (const std::runtime_error& e) {
        std::cerr << e.what() << std::endl;
        throw std::runtime_error("Could not bind server to target port");
    }
    acceptor->start([&server](int connection) {
        grpc::AddInsecureChannelFromFd(server.get(), connection);
    });
    setServing(&service);
    std::cout << "Server listening on " << address << std::endl;

    waitForSignals(1);
    shutDown(*server, *acceptor, service);
}

int main(int argc, char** argv) {
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watchTerminationSignals).detach();

    if (argc < 2) {
        std::cerr << kUsage << std::endl;
        return EXIT_FAILURE;
    }
    const std::string dataDirectory = argv[1];
    const std::string port = argc > 2 ? argv[2] : kDefaultPort;
    const std::string host = argc > 3 ? argv[3] : kDefaultHost;
    raiseOpenFilesLimit();
    try {
        RunServer(dataDirectory, host + ":" + port);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return EXIT_FAILURE;
    } catch (...) {
        std::cerr << "Unknown error during start-up" << std::endl;
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
