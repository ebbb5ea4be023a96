// Dispatch queues of the platform stand-in: every global queue is the same worker thread, which
// runs submitted functions one at a time in deadline order (submission order among equal
// deadlines). Deadlines are host-clock nanoseconds, so delayed work waits for a driven clock.
#include <dispatch/dispatch.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "QuorvaleStandIn.h"
#include "StandInInternal.h"

// A queue is only its priority identifier; every queue feeds the same worker, so the priority does
// not change the order of work.
struct QuorvaleDispatchQueue {
  long identifier;
};

namespace {

// The function and the context are kept together and passed back unchanged when the function runs.
struct Work {
  dispatch_function_t function;
  void* context;
};

class Worker {
 public:
  // Static destruction stops the loop: a function already running finishes, and queued functions,
  // due or not, are dropped.
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void submit(uint64_t due, Work work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The rising sequence breaks ties, so two async calls, both due at 0, run in the order they
      // were submitted.
      queue_.emplace(std::make_pair(due, nextSequence_++), work);
      // The thread starts on the first submission.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  void wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

  void waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Future work does not keep this waiting; it returns once nothing is running and nothing is
    // due.
    idle_.wait(lock, [this] { return !busy_ && !hasDueWork(); });
  }

  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  bool hasDueWork() const { return !queue_.empty() && queue_.begin()->first.first <= QuorvaleStandIn::hostNanoseconds(); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (hasDueWork()) {
        const Work work = queue_.begin()->second;
        queue_.erase(queue_.begin());
        // Set while the mutex is released, so waitIdle cannot return while a function runs.
        busy_ = true;
        lock.unlock();
        work.function(work.context);
        lock.lock();
        busy_ = false;
        continue;
      }
      idle_.notify_all();
      // A driven clock moves only when a test sets it, which wakes this wait, so no timeout is
      // needed.
      if (queue_.empty() || QuorvaleStandIn::hostClockIsDriven()) {
        wake_.wait(lock);
      } else {
        const uint64_t wait = queue_.begin()->first.first - QuorvaleStandIn::hostNanoseconds();
        // Sleeps until the earliest deadline, but at most one second at a time.
        wake_.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(wait, 1000000000ull)));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::multimap<std::pair<uint64_t, uint64_t>, Work> queue_;  // (due, sequence) -> work
  uint64_t nextSequence_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Worker& worker() {
  static Worker w;
  return w;
}

QuorvaleDispatchQueue gGlobalQueues[4] = {{DISPATCH_QUEUE_PRIORITY_HIGH},
                                          {DISPATCH_QUEUE_PRIORITY_DEFAULT},
                                          {DISPATCH_QUEUE_PRIORITY_LOW},
                                          {DISPATCH_QUEUE_PRIORITY_BACKGROUND}};

}  // namespace

extern "C" {

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long) {
  for (auto& queue : gGlobalQueues)
    if (queue.identifier == identifier) return &queue;
  return nullptr;
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t deltaNanoseconds) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const uint64_t base = when == DISPATCH_TIME_NOW ? QuorvaleStandIn::hostNanoseconds() : when;
  // A negative delta larger than the base gives 1 instead of wrapping around to a huge deadline;
  // that is still an early deadline and never DISPATCH_TIME_NOW.
  if (deltaNanoseconds < 0 && static_cast<uint64_t>(-deltaNanoseconds) > base) return 1;
  return base + static_cast<uint64_t>(deltaNanoseconds);
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  // A null queue, which comes from an unknown identifier, drops the work silently; due 0 makes it
  // run as soon as the worker is free.
  if (queue == nullptr || work == nullptr) return;
  worker().submit(0, Work{work, context});
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work) {
  // The deadline is taken as host-clock nanoseconds; a deadline of DISPATCH_TIME_FOREVER would
  // never be due, so it is not queued.
  if (queue == nullptr || work == nullptr || when == DISPATCH_TIME_FOREVER) return;
  worker().submit(when, Work{work, context});
}

}  // extern "C"

namespace QuorvaleStandIn {

void wakeDispatchWorker() { worker().wake(); }
void waitForDispatchIdle() { worker().waitIdle(); }
size_t pendingDispatchCount() { return worker().pending(); }

}  // namespace QuorvaleStandIn
