// The alignment service: each Align call becomes one engine job (Aligner) run on the RPC
// library's worker thread; a job failure travels back in the response's error text, never as
// an RPC status. A job is asked to stop early when its call is cancelled, when the call's
// deadline has passed, or from the time the server sets with stopJobsAt.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "alignment.grpc.pb.h"
#include "engine/Aligner.h"

class AlignmentServiceImpl final : public AlignmentService::Service {
public:
    // Runs one job, already set up from its request, until it ends.
    using JobRunner = std::function<void(QuorvaleTextAudioAlignment::Aligner& job)>;

    // Jobs run on the engine (Aligner::runSafe).
    AlignmentServiceImpl();
    explicit AlignmentServiceImpl(JobRunner runJob);

    grpc::Status Align(grpc::ServerContext* context, const AlignmentRequest* request,
                       AlignmentResponse* response) override;

    // Running jobs and every later one are asked to stop from `when` on; an earlier time than
    // one set before wins. Safe to call from any thread.
    void stopJobsAt(std::chrono::steady_clock::time_point when);

private:
    bool jobsToStop() const;

    JobRunner runJob_;
    std::atomic<std::chrono::steady_clock::rep> stopJobsAt_;
};
