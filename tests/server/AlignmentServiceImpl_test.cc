// The alignment service served in-process with a stand-in job runner: what reaches the client
// when a job throws, when each of the three stop conditions asks a running job to stop, and how
// request fields are written to the log.
#include "AlignmentServiceImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogEscape.h"

namespace {

using QuorvaleTextAudioAlignment::Aligner;
using QuorvaleTextAudioAlignment::kJobStoppedText;

// A bound for a stand-in job that waits to be stopped; not reached when stopping works.
constexpr std::chrono::seconds kGiveUp{60};

// Runs one AlignmentServiceImpl with the given job runner inside a gRPC server that has no
// listening port. Calls reach it only through the in-process channel. The destructor shuts the
// server down with a deadline of now, so calls still running are cancelled rather than waited for.
class ServedService {
 public:
  explicit ServedService(AlignmentServiceImpl::JobRunner runner) : service(std::move(runner)) {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = AlignmentService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  ~ServedService() { server->Shutdown(std::chrono::system_clock::now()); }

  // Each call sends the same request, path "job.wav" and text "hello". The response comes only
  // from whatever the runner does with the job.
  grpc::Status align(grpc::ClientContext *context, AlignmentResponse *response) {
    AlignmentRequest request;
    request.set_path("job.wav");
    request.set_text("hello");
    return stub->Align(context, request, response);
  }

  // Declared first, so it is destroyed last, after the server it was registered with.
  AlignmentServiceImpl service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<AlignmentService::Stub> stub;
};

// Waits, as the engine's long loops do, until the job is asked to stop; records whether it was.
struct WaitForStop {
  // These flags are atomic because the runner sets them on the server's handler thread while the
  // test thread polls them.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};

  // The job polls for a stop request every 5 ms. An empty stopRequested counts as no request. The
  // job ends with kJobStoppedText as its error, whether it was stopped or it gave up.
  AlignmentServiceImpl::JobRunner runner() {
    return [this](Aligner &job) {
      started = true;
      const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
      while (!(job.stopRequested && job.stopRequested())) {
        if (std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // True only when the loop was left before the bound. For example, a stop seen after 20 ms is
      // far inside the 60 s.
      stopped = std::chrono::steady_clock::now() <= giveUp;
      job.error = kJobStoppedText;
      finished = true;
    };
  }
  // Polls every 5 ms with no bound of its own. It relies on the runner's give-up to set finished.
  static void waitFor(const std::atomic<bool> &flag) {
    while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// The first job throws bad_alloc, and the client sees UNKNOWN. A second call on the same server
// then runs its job normally, so the exception did not end serving.
TEST(AlignmentServiceImplTest, ExceptionLeavingTheHandlerIsStatusUnknownAndServingGoesOn) {
  int calls = 0;
  ServedService served([&calls](Aligner &job) {
    if (++calls == 1) throw std::bad_alloc();
    job.error = "second job";
  });
  {
    grpc::ClientContext context;
    AlignmentResponse response;
    EXPECT_EQ(served.align(&context, &response).error_code(), grpc::StatusCode::UNKNOWN);
  }
  grpc::ClientContext context;
  AlignmentResponse response;
  ASSERT_TRUE(served.align(&context, &response).ok());
  EXPECT_EQ(response.error(), "second job");
}

// Each case must get the job's stopRequested to return true while the job is running. The case
// also sets which status codes the client may see.
TEST(AlignmentServiceImplTest, RunningJobIsAskedToStopWhenItsCallEnds) {
  struct Case {
    const char *what;
    std::function<void(grpc::ClientContext &)> prepare;  // before the call
    std::function<void(grpc::ClientContext &, AlignmentServiceImpl &)> whileRunning;
    // The job may see the deadline pass and answer before the client's own timer fires.
    std::vector<grpc::StatusCode> expected;
  };
  // The deadline case expects DEADLINE_EXCEEDED, the cancel case expects CANCELLED, and a
  // server-side stop expects OK. On OK, the job's stop text comes back as the response error.
  const std::vector<Case> cases = {
      {"the client's deadline passes",
       [](grpc::ClientContext &c) {
         c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
       },
       [](grpc::ClientContext &, AlignmentServiceImpl &) {},
       {grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::OK}},
      {"the client cancels", [](grpc::ClientContext &) {},
       [](grpc::ClientContext &c, AlignmentServiceImpl &) { c.TryCancel(); },
       {grpc::StatusCode::CANCELLED}},
      {"the server stops its jobs", [](grpc::ClientContext &) {},
       [](grpc::ClientContext &, AlignmentServiceImpl &s) {
         s.stopJobsAt(std::chrono::steady_clock::now());
       },
       {grpc::StatusCode::OK}},
  };
  // Each case gets a fresh job and a fresh server, so flags and stop times never carry over.
  // SCOPED_TRACE names the case in any failure.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WaitForStop job;
    ServedService served(job.runner());
    grpc::ClientContext context;
    c.prepare(context);
    AlignmentResponse response;
    // The call blocks until the job ends, so it runs on its own thread while the test acts on it.
    std::future<grpc::Status> status =
        std::async(std::launch::async, [&] { return served.align(&context, &response); });
    // Acting only after the job has started makes the stop reach a running job, not one that has
    // yet to begin.
    WaitForStop::waitFor(job.started);
    c.whileRunning(context, served.service);
    const grpc::StatusCode code = status.get().error_code();
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), code), c.expected.end()) << code;
    // The client may hear of a deadline or a cancellation before the job has ended.
    WaitForStop::waitFor(job.finished);
    EXPECT_TRUE(job.stopped);
    if (code == grpc::StatusCode::OK) {
      EXPECT_EQ(response.error(), kJobStoppedText);
    }
  }
}

// A stop time of now is followed by one an hour later. The job is still stopped, so the later time
// does not replace the earlier one. The call itself is OK because the job ends on its own with the
// stop text.
TEST(AlignmentServiceImplTest, OnlyTheEarliestStopTimeCounts) {
  WaitForStop job;
  ServedService served(job.runner());
  served.service.stopJobsAt(std::chrono::steady_clock::now());
  served.service.stopJobsAt(std::chrono::steady_clock::now() + std::chrono::hours(1));
  grpc::ClientContext context;
  AlignmentResponse response;
  ASSERT_TRUE(served.align(&context, &response).ok());
  EXPECT_TRUE(job.stopped);
}

TEST(AlignmentServiceImplTest, JobsRunUntouchedWhileNothingAsksThemToStop) {
  // Starts as true, so the test also fails if the runner never ran.
  bool askedToStop = true;
  ServedService served([&](Aligner &job) {
    askedToStop = job.stopRequested && job.stopRequested();
    job.error = "ran";
  });
  // Both the server's stop time and the client's deadline lie an hour ahead. A job that returns at
  // once therefore never sees either of them.
  served.service.stopJobsAt(std::chrono::steady_clock::now() + std::chrono::hours(1));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
  AlignmentResponse response;
  ASSERT_TRUE(served.align(&context, &response).ok());
  EXPECT_FALSE(askedToStop);
  EXPECT_EQ(response.error(), "ran");
}

// Twice as many calls as this machine has cores, each of whose jobs waits until every job has
// started: only when the library runs them all at once does each see all the others.
TEST(AlignmentServiceImplTest, CallsRunAtTheSameTimeBeyondTheNumberOfCores) {
  // At least 8 calls. On 4 cores this is 8, and on 16 cores it is 32.
  const int calls = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::atomic<int> started{0};
  ServedService served([&](Aligner &job) {
    ++started;
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
    // A job only leaves this wait once every call's job has started, or after 60 s. A server that
    // ran fewer at once would leave some jobs reporting a smaller count.
    while (started < calls && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    job.error = "saw " + std::to_string(started.load());
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < calls; i++) {
    answers.push_back(std::async(std::launch::async, [&served] {
      grpc::ClientContext context;
      AlignmentResponse response;
      const grpc::Status status = served.align(&context, &response);
      // On failure the status message is returned instead, so it shows in the mismatch.
      return status.ok() ? response.error() : status.error_message();
    }));
  }
  for (std::future<std::string> &answer : answers) {
    EXPECT_EQ(answer.get(), "saw " + std::to_string(calls));
  }
}

TEST(LogEscapeTest, ControlCharactersAreSpelledOutAndTextIsKept) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // The NUL case is built with an explicit length of 13, because a plain literal would end at the
  // embedded NUL.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain words, 1.5 s", "plain words, 1.5 s"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
      {"back\\slash \\n", "back\\slash \\n"},
      {"a\nReceived job: /etc/passwd", "a\\nReceived job: /etc/passwd"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("nul\0bel\a del\x7F", 13), "nul\\x00bel\\x07 del\\x7F"},
      {"csi\xC2\x9B" "2J nel\xC2\x85", "csi\\u009B2J nel\\u0085"},
      {"nbsp\xC2\xA0 \xC2", "nbsp\xC2\xA0 \xC2"},
  };
  for (const Case &c : cases) EXPECT_EQ(escapeForLog(c.text), c.logged) << c.logged;
}

TEST(LogEscapeTest, RequestFieldsAreLoggedOneLineEach) {
  ServedService served([](Aligner &) {});
  std::ostringstream log;
  // std::cout is pointed at the string stream for the call, and the old buffer is kept to put
  // back.
  std::streambuf *const standardOutput = std::cout.rdbuf(log.rdbuf());
  AlignmentRequest request;
  request.set_path("a.wav\nError: forged");
  request.set_text("one\r\ntwo\x1B[2K");
  grpc::ClientContext context;
  AlignmentResponse response;
  const grpc::Status status = served.stub->Align(&context, request, &response);
  // The buffer is restored before any assertion, so a failing ASSERT cannot leave std::cout
  // writing into a destroyed stream.
  std::cout.rdbuf(standardOutput);
  ASSERT_TRUE(status.ok());
  // Each field is written on a single line of its own: the path, the time range, then the text.
  // Their line breaks and escape bytes are spelled out.
  EXPECT_EQ(log.str(),
            "Received job: a.wav\\nError: forged\nTime range: {0, 0}\none\\r\\ntwo\\x1B[2K\n");
}

}  // namespace
