// Autorelease pools: what a pop releases, in which order, and on which
// thread.
#include "tracked.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

using namespace runtime_test;

namespace {

// Each test starts and must end with this thread's pools as it found them.
class Pools : public testing::Test {
protected:
    // Records this thread's pool depth and pending count, so that TearDown can require each test
    // to leave them exactly as it found them.
    void SetUp() override {
        depth_ = objc_autoreleasePoolDepth();
        pending_ = objc_autoreleasePoolPendingCount();
    }
    void TearDown() override {
        EXPECT_EQ(objc_autoreleasePoolDepth(), depth_);
        EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending_);
    }

public:
    // Public for the table cases, which build their objects through it.
    id autoreleased(std::string name, std::function<void()> whenDestroyed = {}) {
        // The object comes from make with a single reference, which objc_autorelease hands to the
        // innermost pool. The object therefore dies at the pop that drains it.
        return objc_autorelease(make(log, std::move(name), std::move(whenDestroyed)));
    }

    // The table-driven cases build their objects through the fixture, so they write to this log
    // too.
    Log log;

private:
    std::size_t depth_ = 0;
    std::size_t pending_ = 0;
};

}  // namespace

TEST_F(Pools, PopReleasesOnlyWhatWasPutUpSincePushNewestFirst) {
    id before = make(log, "before");
    void* outer = objc_autoreleasePoolPush();
    // before's reference goes to outer, which was pushed after before was made, so the inner pop
    // must not release it.
    objc_autorelease(before);

    void* pool = objc_autoreleasePoolPush();
    // Each push answers a distinct token, and the pop of that pool must receive that token.
    EXPECT_NE(pool, outer);
    std::size_t pending = objc_autoreleasePoolPendingCount();
    id twice = autoreleased("twice");
    // twice now has two references, both held by the pool. With a and b that makes four entries,
    // so the pending count is pending + 4.
    objc_retain(twice);
    objc_autorelease(twice);
    autoreleased("a");
    autoreleased("b");
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending + 4);

    objc_autoreleasePoolPop(pool);
    // Newest first: b, then a, then twice's two entries. twice dies only at the older entry, so it
    // is logged once and last.
    EXPECT_EQ(log, (Log{"b", "a", "twice"}));

    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(log, (Log{"b", "a", "twice", "before"}));
}

TEST_F(Pools, NestedPoolsPopInTurn) {
    void* outer = objc_autoreleasePoolPush();
    autoreleased("outer");
    void* inner = objc_autoreleasePoolPush();
    autoreleased("inner");

    // The inner pop releases only inner; outer's entry stays pending.
    objc_autoreleasePoolPop(inner);
    EXPECT_EQ(log, Log{"inner"});
    // An entry made after the inner pop belongs to outer again and, being newer, is released
    // before "outer".
    autoreleased("outer again");

    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(log, (Log{"inner", "outer again", "outer"}));
}

// Code that returns early or throws may skip an inner pop; the outer pop
// must still account for everything.
TEST_F(Pools, PopAlsoEndsPoolsPushedInsideItAndNotPopped) {
    std::size_t depth = objc_autoreleasePoolDepth();
    void* outer = objc_autoreleasePoolPush();
    autoreleased("1");
    // The tokens of the two inner pools are dropped on purpose, as if their pops had been skipped.
    objc_autoreleasePoolPush();
    autoreleased("2");
    objc_autoreleasePoolPush();
    autoreleased("3");
    EXPECT_EQ(objc_autoreleasePoolDepth(), depth + 3);

    // Popping outer also drains the two inner pools, newest first, and restores the depth.
    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(log, (Log{"3", "2", "1"}));
    EXPECT_EQ(objc_autoreleasePoolDepth(), depth);
}

// What a destructor does while a pop is draining: the pop must finish with
// everything released, in the order the references were put up.
TEST_F(Pools, DestructorThatUsesPoolsDuringAPop) {
    struct Case {
        const char* what;
        // build runs inside a pushed pool; destroyed is the log that the pop must produce.
        std::function<void(Pools&)> build;
        Log destroyed;
    };
    const Case cases[] = {
        {"destructor autoreleases another object",
         [](Pools& t) {
             id owned = make(t.log, "owned");
             // owned goes to owner's destructor, so it is autoreleased only while the pop is
             // already draining.
             t.autoreleased("owner", [owned] { objc_autorelease(owned); });
         },
         {"owner", "owned"}},
        {"autoreleases chain three deep",
         [](Pools& t) {
             id last = make(t.log, "last");
             id middle = make(t.log, "middle", [last] { objc_autorelease(last); });
             t.autoreleased("first", [middle] { objc_autorelease(middle); });
         },
         {"first", "middle", "last"}},
        {"autoreleased object is released before older references",
         [](Pools& t) {
             t.autoreleased("older");
             id owned = make(t.log, "owned");
             // The pop releases owner first. Its destructor adds owned as the newest entry, so
             // owned dies before older.
             t.autoreleased("owner", [owned] { objc_autorelease(owned); });
         },
         {"owner", "owned", "older"}},
        {"destructor pushes and pops a pool of its own",
         [](Pools& t) {
             t.autoreleased("older");
             id owned = make(t.log, "owned");
             t.autoreleased("owner", [owned, &t] {
                 // The destructor opens a pool inside a draining pop. Popping it releases
                 // temporary, the newest entry, then owned, before the outer pop goes on to older.
                 void* own = objc_autoreleasePoolPush();
                 objc_autorelease(owned);
                 t.autoreleased("temporary");
                 objc_autoreleasePoolPop(own);
             });
         },
         {"owner", "temporary", "owned", "older"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::size_t pending = objc_autoreleasePoolPendingCount();
        std::size_t depth = objc_autoreleasePoolDepth();

        void* pool = objc_autoreleasePoolPush();
        c.build(*this);
        // The pop must keep draining until the entries added by destructors are gone too, leaving
        // pending and depth as they were.
        objc_autoreleasePoolPop(pool);

        EXPECT_EQ(log, c.destroyed);
        EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
        EXPECT_EQ(objc_autoreleasePoolDepth(), depth);
    }
}

TEST_F(Pools, EachThreadHasItsOwnPools) {
    void* pool = objc_autoreleasePoolPush();
    std::size_t pending = objc_autoreleasePoolPendingCount();

    std::thread([&] {
        // A new thread starts with no pools, whatever the main thread has pushed.
        EXPECT_EQ(objc_autoreleasePoolDepth(), 0u);
        void* theirs = objc_autoreleasePoolPush();
        autoreleased("theirs");
        objc_autoreleasePoolPop(theirs);
        EXPECT_EQ(log, Log{"theirs"});
    }).join();

    // The other thread's autorelease left this thread's pending count untouched.
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
    objc_autoreleasePoolPop(pool);
}

// With no pool pushed the reference is not lost or released early: it waits
// for the thread's end, and so do pools the thread never popped.
TEST_F(Pools, ThreadEndDrainsWhatItsPoolsStillHold) {
    struct Case {
        const char* what;
        std::function<void(Pools&)> onThread;
        Log destroyed;
    };
    const Case cases[] = {
        {"no pool pushed",
         [](Pools& t) {
             t.autoreleased("implicit");
             // With no pool pushed, the entry still counts as pending on this thread.
             EXPECT_EQ(objc_autoreleasePoolPendingCount(), 1u);
         },
         {"implicit"}},
        {"pools left pushed",
         [](Pools& t) {
             t.autoreleased("implicit");
             objc_autoreleasePoolPush();
             t.autoreleased("pushed");
             objc_autoreleasePoolPush();
             t.autoreleased("innermost");
         },
         {"innermost", "pushed", "implicit"}},
        {"destructor autoreleases while the thread ends",
         [](Pools& t) {
             id owned = make(t.log, "owned");
             t.autoreleased("owner", [owned] { objc_autorelease(owned); });
         },
         {"owner", "owned"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::thread([&] {
            c.onThread(*this);
            // Nothing is destroyed while the thread body runs. Destruction comes after the lambda
            // returns, and the log is checked after the join.
            EXPECT_TRUE(log.empty());
        }).join();
        EXPECT_EQ(log, c.destroyed);
    }
}

// A pool used by code that runs after the thread's own pools were drained,
// such as the destructor of a thread_local made before them.
TEST_F(Pools, PoolsStillWorkForCodeRunningAfterTheThreadsDrain) {
    struct LateUser {
        Log* log = nullptr;
        // This destructor runs after the thread's pools have been drained. Push and pop, and an
        // autorelease with no pool, must still destroy their objects.
        ~LateUser() {
            if (log == nullptr) {
                return;
            }
            void* pool = objc_autoreleasePoolPush();
            objc_autorelease(make(*log, "late"));
            objc_autoreleasePoolPop(pool);
            objc_autorelease(make(*log, "late, no pool"));
        }
    };
    std::thread([this] {
        // Made before the thread's pools, so destroyed after them.
        static thread_local LateUser lateUser;
        // log is set only after construction, which is why the destructor checks for null.
        lateUser.log = &log;
        autoreleased("implicit");
    }).join();
    // "late" dies at its own pop. "late, no pool" also dies, after it, even though the thread's
    // drain has already run.
    EXPECT_EQ(log, (Log{"implicit", "late", "late, no pool"}));
}

class PoolsDeathTest : public Pools {
protected:
    void SetUp() override {
        // The cases below start threads, so the death check reruns the binary instead of forking.
        // The Pools setup still runs before them.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Pools::SetUp();
    }
};

TEST_F(PoolsDeathTest, PopOfATokenThatIsNotALivePoolStopsTheProcess) {
    struct Case {
        const char* what;
        std::function<void()> pop;
    };
    const Case cases[] = {
        {"already popped",
         [] {
             void* pool = objc_autoreleasePoolPush();
             objc_autoreleasePoolPop(pool);
             objc_autoreleasePoolPop(pool);
         }},
        {"ended by the pop of an outer pool",
         [] {
             void* outer = objc_autoreleasePoolPush();
             void* inner = objc_autoreleasePoolPush();
             objc_autoreleasePoolPop(outer);
             // inner was ended by the pop of outer, so its token is no longer live.
             objc_autoreleasePoolPop(inner);
         }},
        {"null", [] { objc_autoreleasePoolPop(nullptr); }},
        {"made up",
         [] {
             int local = 0;
             // A live pool exists here, so the failure comes from the token and not from an empty
             // pool stack.
             objc_autoreleasePoolPush();
             objc_autoreleasePoolPop(&local);
         }},
        {"another thread's live pool",
         [] {
             std::promise<void*> pushed;
             std::promise<void> done;
             std::thread other([&] {
                 void* theirs = objc_autoreleasePoolPush();
                 pushed.set_value(theirs);
                 done.get_future().wait();
                 objc_autoreleasePoolPop(theirs);
             });
             // The main thread pops a token that is live only on the other thread; liveness is
             // checked per thread.
             void* theirs = pushed.get_future().get();
             // Let the other thread finish whatever the pop does not stop.
             struct Finish {
                 std::promise<void>& done;
                 std::thread& other;
                 // If the pop returned, this destructor would still release the other thread and
                 // join it, so the std::thread is never destroyed while joinable.
                 ~Finish() {
                     done.set_value();
                     other.join();
                 }
             } finish{done, other};
             objc_autoreleasePoolPop(theirs);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The message is a regular expression, and .* stands for however the token is printed.
        EXPECT_DEATH(c.pop(), "objc: objc_autoreleasePoolPop: .* is not a live autorelease pool "
                              "of this thread");
    }
}
