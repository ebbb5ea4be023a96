#include "MemoryTrim.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <utility>

namespace {

// The second figure of /proc/self/statm, in pages; 0 when it cannot be read, which only
// holds back a trim.
std::size_t processResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t totalPages = 0, residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) return 0;
    return residentPages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryTrim::MemoryTrim()
    : MemoryTrim(System{processResidentBytes, [] { malloc_trim(0); }, Clock::now}) {}

MemoryTrim::MemoryTrim(System system) : system_(std::move(system)) {}

MemoryTrim::Job::Job(MemoryTrim& trim) : trim_(trim) { ++trim_.runningJobs_; }

MemoryTrim::Job::~Job() { trim_.jobEnded(); }

void MemoryTrim::jobEnded() {
    const bool idle = runningJobs_.fetch_sub(1) == 1;
    // The last job out waits for a look in progress, since what it freed may come after that
    // look; a job ending among others leaves the look to whoever is at it.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (idle) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    const Clock::time_point now = system_.now();
    if (!idle && now - lastLook_ < kBusyInterval) return;
    lastLook_ = now;
    if (system_.residentBytes() <= residentAfterTrim_ + kSlackBytes) return;
    system_.trim();
    residentAfterTrim_ = system_.residentBytes();
}
