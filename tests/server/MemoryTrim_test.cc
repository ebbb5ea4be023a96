// When the service hands freed memory back to the system: on a stand-in resident size, trim
// and clock, a trim comes only after the resident size has outgrown its last trimmed size by
// the slack, and then from the last job out or, while jobs keep running, once per interval.
#include "MemoryTrim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kMegabyte = 1u << 20;

struct StandInSystem {
    std::size_t resident = 0;
    std::size_t residentAfterTrim = 100 * kMegabyte;
    MemoryTrim::Clock::time_point now = MemoryTrim::Clock::time_point(std::chrono::hours(1));
    int trims = 0;

    MemoryTrim::System system() {
        return {[this] { return resident; },
                [this] {
                    ++trims;
                    resident = residentAfterTrim;
                },
                [this] { return now; }};
    }
};

TEST(MemoryTrimTest, TrimsOnlyWhenTheResidentSizeHasOutgrownItsLastTrimmedSize) {
    StandInSystem stand;
    MemoryTrim trim(stand.system());
    struct Step {
        const char* what;
        std::size_t residentAtEnd;
        int trimsAfter;
    };
    const std::vector<Step> steps = {
        {"the first job: nothing trimmed yet", 300 * kMegabyte, 1},
        {"within the slack of the trimmed size", 100 * kMegabyte + MemoryTrim::kSlackBytes, 1},
        {"just past the slack", 100 * kMegabyte + MemoryTrim::kSlackBytes + 1, 2},
        {"a large job", 900 * kMegabyte, 3},
        {"an ordinary job after it", 120 * kMegabyte, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            MemoryTrim::Job job(trim);
            stand.resident = step.residentAtEnd;
        }
        EXPECT_EQ(stand.trims, step.trimsAfter);
    }
}

TEST(MemoryTrimTest, AmongRunningJobsTheLastOneOutOrOneAnIntervalTrims) {
    StandInSystem stand;
    MemoryTrim trim(stand.system());
    struct Step {
        const char* what;
        std::vector<int> starting;  // jobs that start before the step's clock advance
        MemoryTrim::Clock::duration advance;
        int ending;
        int trimsAfter;
    };
    const MemoryTrim::Clock::duration interval = MemoryTrim::kBusyInterval;
    const std::vector<Step> steps = {
        {"a job alone: the size after its trim is the reference", {0}, {}, 0, 1},
        {"a job ending while another runs, within the interval", {1, 2}, interval / 2, 1, 1},
        {"the last job out", {}, {}, 2, 2},
        {"under constant load, once the interval has passed", {3, 4, 5}, interval, 3, 3},
        {"again within the interval", {}, interval / 2, 4, 3},
        {"the last job out, whatever the interval", {}, {}, 5, 4},
    };
    std::map<int, std::unique_ptr<MemoryTrim::Job>> running;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int id : step.starting) running[id] = std::make_unique<MemoryTrim::Job>(trim);
        stand.resident = 800 * kMegabyte;
        stand.now += step.advance;
        running.erase(step.ending);
        EXPECT_EQ(stand.trims, step.trimsAfter);
    }
}

}  // namespace
