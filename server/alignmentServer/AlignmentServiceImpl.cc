#include "AlignmentServiceImpl.h"

#include <malloc.h>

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

AlignmentServiceImpl::AlignmentServiceImpl()
    : AlignmentServiceImpl([](Aligner& job) { job.runSafe(); }) {}

AlignmentServiceImpl::AlignmentServiceImpl(JobRunner runJob)
    : runJob_(std::move(runJob)),
      stopJobsAt_(std::numeric_limits<SteadyClock::rep>::max()) {}

void AlignmentServiceImpl::stopJobsAt(SteadyClock::time_point when) {
    const SteadyClock::rep ticks = when.time_since_epoch().count();
    SteadyClock::rep current = stopJobsAt_.load();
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
    job->stopRequested = [this, context] {
        return context->IsCancelled() || std::chrono::system_clock::now() >= context->deadline() ||
               jobsToStop();
    };
    runJob_(*job);

    const std::string error = job->error;
    const std::vector<Word> words = job->words;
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
    job.reset();
    // A large job leaves hundreds of megabytes free but mapped in the allocator's arenas;
    // hand them back so that the server's resident size returns to its idle level.
    malloc_trim(0);
    return grpc::Status::OK;
}
