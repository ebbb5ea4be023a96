// quorvale-align-client: a small command-line client of the alignment server. It sends one
// AlignmentRequest over the generated stub and prints the AlignmentResponse as one JSON object
// on standard output, so that scripts (the demo, the bench) can read the word times.
// An RPC failure is reported on standard error with the status code and a non-zero exit.

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "alignment.grpc.pb.h"

namespace {

constexpr int kExitRpcFailed = 1;
constexpr int kExitBadArguments = 2;

const char* const kUsage =
    "Usage: quorvale-align-client [--server HOST:PORT] [--partial] [--inaccurate]\n"
    "                             [--offset SECONDS] [--duration SECONDS] [--timeout SECONDS]\n"
    "                             AUDIO_PATH (TEXT | --text-file FILE)\n"
    "  --server      address of the alignment server (default localhost:50051)\n"
    "  --partial     attempt_partial_alignment: align part of the text when the whole fails\n"
    "  --inaccurate  prefer_inaccurate_alignment_to_no_alignment: retry with wider beams\n"
    "  --offset, --duration  time range within the file; 0 leaves that side open\n"
    "  --timeout     give up waiting after this many seconds (default: wait for ever)\n";

struct Options {
    std::string server = "localhost:50051";
    AlignmentRequest request;
    double timeoutSeconds = 0.0;
};

// The response in the protobuf JSON mapping, under the schema's own field names, with every field
// present (also false flags and an empty error) so that readers need no defaults.
bool writeResponse(std::ostream& out, const AlignmentResponse& response) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(response, &json, options);
    if (!status.ok()) {
        std::cerr << "Cannot print the response as JSON: " << status.ToString() << "\n";
        return false;
    }
    out << json;
    if (json.empty() || json.back() != '\n') out << '\n';
    out.flush();
    return out.good();
}

bool parseSeconds(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtod(begin, &end);
    return !text.empty() && end == begin + text.size();
}

bool readFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
    return true;
}

// Returns false (after saying why) when the command line cannot be used.
bool parseArguments(int argc, char** argv, Options& options) {
    std::string positional[2];
    int positionalCount = 0;
    bool haveTextFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto needValue = [&](std::string& value) {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto needSeconds = [&](double& seconds) {
            std::string value;
            if (!needValue(value)) return false;
            if (!parseSeconds(value, seconds)) {
                std::cerr << arg << ": not a number: " << value << "\n";
                return false;
            }
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            return false;
        } else if (arg == "--server") {
            if (!needValue(options.server)) return false;
        } else if (arg == "--partial") {
            options.request.set_attempt_partial_alignment(true);
        } else if (arg == "--inaccurate") {
            options.request.set_prefer_inaccurate_alignment_to_no_alignment(true);
        } else if (arg == "--offset") {
            double seconds = 0.0;
            if (!needSeconds(seconds)) return false;
            options.request.set_offset(seconds);
        } else if (arg == "--duration") {
            double seconds = 0.0;
            if (!needSeconds(seconds)) return false;
            options.request.set_duration(seconds);
        } else if (arg == "--timeout") {
            if (!needSeconds(options.timeoutSeconds)) return false;
        } else if (arg == "--text-file") {
            std::string path, text;
            if (!needValue(path)) return false;
            if (!readFile(path, text)) {
                std::cerr << "Cannot read " << path << "\n";
                return false;
            }
            options.request.set_text(text);
            haveTextFile = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            std::cerr << "Unknown option " << arg << "\n";
            return false;
        } else {
            if (arg == "--" && i + 1 < argc) {
                ++i;
            }
            if (positionalCount == 2) {
                std::cerr << "Too many arguments\n";
                return false;
            }
            positional[positionalCount++] = argv[i];
        }
    }
    const int wanted = haveTextFile ? 1 : 2;
    if (positionalCount != wanted) {
        std::cerr << (haveTextFile ? "Give the audio path\n" : "Give the audio path and the text\n");
        return false;
    }
    options.request.set_path(positional[0]);
    if (!haveTextFile) options.request.set_text(positional[1]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::cerr << kUsage;
        return kExitBadArguments;
    }

    // The answer to a long transcript can pass the library's default receive limit of 4 MiB;
    // the server sets no limit on what it sends, so neither does the client on what it takes.
    grpc::ChannelArguments channelArguments;
    channelArguments.SetMaxReceiveMessageSize(-1);
    auto channel = grpc::CreateCustomChannel(options.server, grpc::InsecureChannelCredentials(),
                                             channelArguments);
    auto stub = AlignmentService::NewStub(channel);

    grpc::ClientContext context;
    if (options.timeoutSeconds > 0.0) {
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(options.timeoutSeconds)));
    }
    AlignmentResponse response;
    const grpc::Status status = stub->Align(&context, options.request, &response);
    if (!status.ok()) {
        std::cerr << "Align failed: status " << status.error_code() << ": " << status.error_message()
                  << "\n";
        return kExitRpcFailed;
    }
    return writeResponse(std::cout, response) ? 0 : kExitRpcFailed;
}
