// Hands memory that finished jobs have freed back to the system, but only when it pays. The
// allocator keeps freed memory for later jobs; after a large job that can be hundreds of
// megabytes. Trimming (malloc_trim) walks and locks every arena, stalling the jobs still
// running, and makes the next jobs fault their pages in afresh, so it is done only when the
// resident size has grown well past its size after the last trim, and only once no job runs
// or, under constant load, at most once per interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

class MemoryTrim {
public:
    using Clock = std::chrono::steady_clock;

    // Growth of the resident size since the last trim that is worth a trim: more than the
    // working memory of several ordinary jobs, far less than what one large job leaves.
    static constexpr std::size_t kSlackBytes = 64u << 20;
    // While jobs keep running, the resident size is looked at no more often than this.
    static constexpr Clock::duration kBusyInterval = std::chrono::seconds(1);

    // What the policy works on; the default is the process's resident size, malloc_trim and
    // the steady clock.
    struct System {
        std::function<std::size_t()> residentBytes;
        std::function<void()> trim;
        std::function<Clock::time_point()> now;
    };

    MemoryTrim();
    explicit MemoryTrim(System system);

    // One job's time in the service, from before it is made until after it has been freed;
    // the end may trim.
    class Job {
    public:
        explicit Job(MemoryTrim& trim);
        ~Job();
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

    private:
        MemoryTrim& trim_;
    };

private:
    void jobEnded();

    System system_;
    std::atomic<int> runningJobs_{0};
    std::mutex mutex_;  // guards the two below and one look (and trim) at a time
    std::size_t residentAfterTrim_ = 0;
    Clock::time_point lastLook_;
};
