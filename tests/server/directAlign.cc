// server-direct-align: the reference the server's answers are checked against. It runs the
// engine's Aligner in-process, without any RPC, on jobs read from standard input (one
// AlignmentRequest in JSON per line) and writes one AlignmentResponse in JSON per line.
// Usage: server-direct-align DATA_DIRECTORY

#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <string>

#include "alignment.pb.h"
#include "engine/Aligner.h"

using QuorvaleTextAudioAlignment::Aligner;
using QuorvaleTextAudioAlignment::Word;

namespace {

// Builds the engine job from the request's path, text and options, then runs it with runSafe. An
// error is reported only when the job produced no words. When words exist, the response carries
// only the words.
AlignmentResponse runDirectly(const AlignmentRequest& request) {
    Aligner job(request.path(), request.text(), 0, 0);
    job.attemptPartialAlignment = request.attempt_partial_alignment();
    job.preferInaccurateAlignmentToNoAlignment = request.prefer_inaccurate_alignment_to_no_alignment();
    job.offset = request.offset();
    job.duration = request.duration();
    job.runSafe();

    AlignmentResponse response;
    // For example, a job with an error and three words yields three words and no error.
    if (!job.error.empty() && job.words.empty()) {
        response.set_error(job.error);
        return response;
    }
    for (const Word& word : job.words) {
        AlignmentWord* out = response.add_words();
        out->set_word(word.word);
        out->set_aligned_word(word.token);
        out->set_start_time(word.startTime);
        out->set_end_time(word.endTime);
        out->set_has_failed_alignment(word.hasFailedAlignment);
    }
    return response;
}

}  // namespace

// Exit code 2 means wrong usage or a request line that is not valid JSON. Exit code 1 means setup
// failed or a result could not be printed. The first bad line ends the run.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: server-direct-align DATA_DIRECTORY < requests.jsonl" << std::endl;
        return 2;
    }
    try {
        Aligner::setExternalDataDirectory(argv[1]);
        Aligner::prepareResources();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    google::protobuf::util::JsonPrintOptions printOptions;
    // Fields at their defaults are printed too, and names keep their snake_case proto form, so
    // every output line has the same keys.
    printOptions.always_print_primitive_fields = true;
    printOptions.preserve_proto_field_names = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        AlignmentRequest request;
        const auto parsed = google::protobuf::util::JsonStringToMessage(line, &request);
        if (!parsed.ok()) {
            std::cerr << "Bad request line: " << parsed.ToString() << std::endl;
            return 2;
        }
        std::string json;
        const auto printed =
            google::protobuf::util::MessageToJsonString(runDirectly(request), &json, printOptions);
        if (!printed.ok()) {
            std::cerr << "Cannot print the result: " << printed.ToString() << std::endl;
            return 1;
        }
        // std::endl flushes, so a reader on a pipe gets each answer as soon as it is written.
        std::cout << json << std::endl;
    }
    return 0;
}
