// quorvale-alignment-server: loads the alignment models once, then answers AlignmentService.Align
// over plaintext gRPC. Each call becomes one engine job (Aligner) run on the RPC library's worker
// thread; a job failure travels back in the response's error text, never as an RPC status.
// SIGINT and SIGTERM shut the server down in order and end the process with status 0.

#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alignment.grpc.pb.h"
#include "engine/Aligner.h"

using QuorvaleTextAudioAlignment::Aligner;
using QuorvaleTextAudioAlignment::Word;

namespace {

const char* const kUsage = "Usage: quorvale-alignment-server DATA_DIRECTORY [PORT] [HOST]";
const char* const kDefaultPort = "50051";
const char* const kDefaultHost = "localhost";

// Calls still queued when the server is told to stop get this long to finish before they are
// cancelled; jobs already running always run to their end.
constexpr std::chrono::seconds kShutdownGrace{10};

// The termination signals are blocked in every thread (the RPC library's workers inherit the
// mask) and collected synchronously by the main thread, so the shutdown runs in normal context.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

bool terminationPending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

void waitForTerminationSignal() {
    const sigset_t signals = terminationSignals();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
}

}  // namespace

class AlignmentServiceImpl final : public AlignmentService::Service {
public:
    grpc::Status Align(grpc::ServerContext* context, const AlignmentRequest* request,
                       AlignmentResponse* response) override;
};

grpc::Status AlignmentServiceImpl::Align(grpc::ServerContext* /*context*/,
                                         const AlignmentRequest* request,
                                         AlignmentResponse* response) {
    std::cout << "Received job: " << request->path() << std::endl;
    std::cout << "Time range: {" << request->offset() << ", "
              << request->offset() + request->duration() << "}" << std::endl;
    std::cout << request->text() << std::endl;

    auto job = std::make_unique<Aligner>(request->path(), request->text(), 0, 0);
    job->attemptPartialAlignment = request->attempt_partial_alignment();
    job->preferInaccurateAlignmentToNoAlignment =
        request->prefer_inaccurate_alignment_to_no_alignment();
    job->offset = request->offset();
    job->duration = request->duration();
    job->runSafe();

    const std::string error = job->error;
    const std::vector<Word> words = job->words;
    if (!error.empty() && words.empty()) {
        std::cout << "Error: " << error << std::endl;
        response->set_error(error);
    } else {
        for (const Word& word : words) {
            AlignmentWord* alignmentWord = response->add_words();
            alignmentWord->set_word(word.word);
            alignmentWord->set_aligned_word(word.token);
            alignmentWord->set_start_time(word.startTime);
            alignmentWord->set_end_time(word.endTime);
            alignmentWord->set_has_failed_alignment(word.hasFailedAlignment);
        }
    }
    job.reset();
    return grpc::Status::OK;
}

// Loads every model, then serves on `address` until a termination signal arrives. Start-up
// failures are thrown; main reports them.
void RunServer(std::string dataDirectory, std::string address) {
    Aligner::setExternalDataDirectory(dataDirectory);
    Aligner::prepareResources();
    if (terminationPending()) return;

    AlignmentServiceImpl service;
    grpc::ServerBuilder builder;
    int selectedPort = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selectedPort);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (selectedPort == 0 || server == nullptr) {
        throw std::runtime_error("Could not bind server to target port");
    }
    std::cout << "Server listening on " << address << std::endl;

    waitForTerminationSignal();
    server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    server->Wait();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage << std::endl;
        return EXIT_FAILURE;
    }
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string dataDirectory = argv[1];
    const std::string port = argc > 2 ? argv[2] : kDefaultPort;
    const std::string host = argc > 3 ? argv[3] : kDefaultHost;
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
