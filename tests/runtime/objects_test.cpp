// Strong reference counts: when objects die, and which ones never do.
#include "tracked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using namespace runtime_test;

TEST(ReferenceCount, ObjectDiesWithItsLastReferenceAndNotBefore) {
    Log log;
    // The log receives "obj" only when the object is destroyed, so an empty log means it is still
    // alive.
    id obj = make(log, "obj");
    ASSERT_EQ(objc_retainCount(obj), 1u);

    // objc_retain answers its argument, so a retain can be chained inside an expression.
    EXPECT_EQ(objc_retain(obj), obj);
    objc_retain(obj);
    EXPECT_EQ(objc_retainCount(obj), 3u);

    objc_release(obj);
    objc_release(obj);
    EXPECT_EQ(objc_retainCount(obj), 1u);
    // Two of the three references are released; one is left and nothing has been destroyed.
    EXPECT_TRUE(log.empty());

    objc_release(obj);
    EXPECT_EQ(log, Log{"obj"});
}

TEST(ReferenceCount, NullIsIgnoredEverywhere) {
    // The pending count is read first because earlier tests on this thread may have left
    // references pending.
    std::size_t pending = objc_autoreleasePoolPendingCount();

    objc_release(nullptr);
    EXPECT_EQ(objc_retain(nullptr), nullptr);
    EXPECT_EQ(objc_autorelease(nullptr), nullptr);
    EXPECT_EQ(objc_autoreleaseReturnValue(nullptr), nullptr);
    EXPECT_EQ(objc_retainAutoreleasedReturnValue(nullptr), nullptr);
    // Null reports a count of 0, distinct from the UINTPTR_MAX that immortal objects report.
    EXPECT_EQ(objc_retainCount(nullptr), 0u);
    EXPECT_EQ(object_getClass(nullptr), nullptr);

    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
}

// A pool entry for an immortal object would be released later to no effect,
// but it would still show up in the pending count and in pool traffic.
TEST(ReferenceCount, ImmortalObjectsAreLeftAlone) {
    static Log constantLog;
    // The object is static so that it outlives the test. Tagged immortal, it is outside reference
    // counting, so its name must never reach constantLog.
    static Tracked constant(constantLog, "constant", objc_object::immortal);
    Class cls = trackedClass();

    struct Case {
        const char* what;
        id object;
    };
    const Case cases[] = {
        {"class object", cls},
        {"metaclass", object_getClass(cls)},
        {"constant object", &constant},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* pool = objc_autoreleasePoolPush();
        std::size_t pending = objc_autoreleasePoolPendingCount();

        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(objc_retain(c.object), c.object);
            objc_release(c.object);
            // Two releases per retain would destroy a counted object in the first round; immortal
            // objects must not be affected at all.
            objc_release(c.object);
            EXPECT_EQ(objc_autorelease(c.object), c.object);
            EXPECT_EQ(objc_autoreleaseReturnValue(c.object), c.object);
            EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
            EXPECT_EQ(objc_retainAutoreleasedReturnValue(c.object), c.object);
        }
        EXPECT_EQ(objc_retainCount(c.object), UINTPTR_MAX);
        EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);

        // The pop must not release them either, so the count stays at its maximum afterwards.
        objc_autoreleasePoolPop(pool);
        EXPECT_EQ(objc_retainCount(c.object), UINTPTR_MAX);
    }
    EXPECT_TRUE(constantLog.empty());
}

// Many threads changing one count at once must neither lose an update nor
// destroy the object twice (the sanitizer build would see the second delete).
TEST(ReferenceCount, CountIsExactUnderConcurrentRetainAndRelease) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    Log log;
    id obj = make(log, "shared");

    // run starts kThreads threads that each call operation kRounds times, then joins them all, so
    // counts read afterwards see every update.
    auto run = [&](auto operation) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    operation();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };

    run([&] { objc_retain(obj); });
    // 8 threads times 20000 rounds gives 160000 retains on top of the initial 1, so the count is
    // 160001.
    EXPECT_EQ(objc_retainCount(obj), 1u + kThreads * kRounds);

    // Each round nets minus one, so 160000 rounds bring the count back to exactly 1. Each thread
    // retains before it releases, so the count never falls below 1 during the run and the log must
    // stay empty.
    run([&] {
        objc_retain(obj);
        objc_release(obj);
        objc_release(obj);
    });
    EXPECT_EQ(objc_retainCount(obj), 1u);
    EXPECT_TRUE(log.empty());

    objc_release(obj);
    EXPECT_EQ(log, Log{"shared"});
}
