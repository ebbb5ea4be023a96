/*
 * Implements the Align RPC. Each request becomes an Aligner job that runs on the calling thread
 * through an injectable runner, and the job's words or error are then copied into the response.
 * Jobs poll a stop callback that combines client cancellation, the call's deadline, and a stop
 * time shared by all calls; stopJobsAt can only move that shared time earlier. Failures reach the
 * client in the response's error field, while the RPC status stays OK.
 */
#include "AlignmentServiceImpl.h"

#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogEscape.h"

using QuorvaleTextAudioAlignment::Aligner;
using QuorvaleTextAudioAlignment::Word;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Whether the client has cancelled is asked of the RPC library, which polls the call's
// completion queue for it: tens of microseconds each time, under a lock the calls share. Jobs
// look several times per tenth of a second of audio, so the library is asked at most this often.
constexpr std::chrono::milliseconds kCancellationPollInterval{20};

}  // namespace

AlignmentServiceImpl::AlignmentServiceImpl()
    : AlignmentServiceImpl([](Aligner& job) { job.runSafe(); }) {}

AlignmentServiceImpl::AlignmentServiceImpl(JobRunner runJob)
    : runJob_(std::move(runJob)),
      stopJobsAt_(std::numeric_limits<SteadyClock::rep>::max()) {}

void AlignmentServiceImpl::stopJobsAt(SteadyClock::time_point when) {
    const SteadyClock::rep ticks = when.time_since_epoch().count();
    SteadyClock::rep current = stopJobsAt_.load();
    // The loop only lowers the stop time, so a later time than the current one is ignored; for
    // example, stopping at 10 s and then at 20 s keeps 10 s. A failed exchange reloads current and
    // tries again.
    while (ticks < current && !stopJobsAt_.compare_exchange_weak(current, ticks)) {
    }
}

bool AlignmentServiceImpl::jobsToStop() const {
    return SteadyClock::now().time_since_epoch().count() >= stopJobsAt_.load();
}

grpc::Status AlignmentServiceImpl::Align(grpc::ServerContext* context,
                                         const AlignmentRequest* request,
                                         AlignmentResponse* response) {
    std::cout << "Received job: " << escapeForLog(request->path()) << std::endl;
    std::cout << "Time range: {" << request->offset() << ", "
              << request->offset() + request->duration() << "}" << std::endl;
    std::cout << escapeForLog(request->text()) << std::endl;

    auto job = std::make_unique<Aligner>(request->path(), request->text(), 0, 0);
    job->attemptPartialAlignment = request->attempt_partial_alignment();
    job->preferInaccurateAlignmentToNoAlignment =
        request->prefer_inaccurate_alignment_to_no_alignment();
    job->offset = request->offset();
    job->duration = request->duration();
    // nextCancellationPoll starts at the clock's epoch, so the first call asks the library. Later
    // calls within 20 ms skip that question but still check the deadline and the shared stop time.
    job->stopRequested = [this, context, nextCancellationPoll = SteadyClock::time_point()]() mutable {
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= nextCancellationPoll) {
            if (context->IsCancelled()) return true;
            nextCancellationPoll = now + kCancellationPollInterval;
        }
        return std::chrono::system_clock::now() >= context->deadline() || jobsToStop();
    };
    runJob_(*job);

    const std::string error = job->error;
    const std::vector<Word> words = job->words;
    // An error is reported only when no words came back. When there are words, the error is left
    // out and the words are sent.
    if (!error.empty() && words.empty()) {
        std::cout << "Error: " << escapeForLog(error) << std::endl;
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
    // The job is freed before returning, after its error and words have been copied out.
    job.reset();
    return grpc::Status::OK;
}
