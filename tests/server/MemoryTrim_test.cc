// When the service hands freed memory back to the system: on a stand-in resident size, trim
// and clock, a trim comes only after the resident size has outgrown its last trimmed size by
// the slack, and then from the last job out or, while jobs keep running, once per interval.
#include "MemoryTrim.h"

#include <gtest/gtest.h>

#include <cstddef>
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
    stand.resident = 300 * kMegabyte;
    { MemoryTrim::Job first(trim); }  // trims once: the size after it is the reference
    ASSERT_EQ(stand.trims, 1);

    auto a = std::make_unique<MemoryTrim::Job>(trim);
    auto b = std::make_unique<MemoryTrim::Job>(trim);
    stand.resident = 800 * kMegabyte;
    stand.now += MemoryTrim::kBusyInterval / 2;
    a.reset();
    EXPECT_EQ(stand.trims, 1) << "a job ending while another runs, within the interval";
    b.reset();
    EXPECT_EQ(stand.trims, 2) << "the last job out";

    a = std::make_unique<MemoryTrim::Job>(trim);
    b = std::make_unique<MemoryTrim::Job>(trim);
    auto c = std::make_unique<MemoryTrim::Job>(trim);
    stand.resident = 800 * kMegabyte;
    stand.now += MemoryTrim::kBusyInterval;
    a.reset();
    EXPECT_EQ(stand.trims, 3) << "under constant load, once the interval has passed";
    stand.resident = 800 * kMegabyte;
    stand.now += MemoryTrim::kBusyInterval / 2;
    b.reset();
    EXPECT_EQ(stand.trims, 3) << "again within the interval";
    c.reset();
    EXPECT_EQ(stand.trims, 4) << "the last job out, whatever the interval";
}

}  // namespace
