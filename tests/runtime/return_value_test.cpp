// The hand-over of returned references between objc_autoreleaseReturnValue
// and objc_retainAutoreleasedReturnValue.
#include "tracked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace runtime_test;

namespace {

SEL makeSel() { return sel_registerName("make:named:"); }
SEL keptSel() { return sel_registerName("kept"); }

Class factoryClass();

struct Keeper : objc_object {
    explicit Keeper(id object) : objc_object(factoryClass()), kept(object) {}
    ~Keeper() override { objc_release(kept); }
    id kept;
};

// +make:named: answers a new object it gives up; -kept answers an object its
// receiver goes on owning. Both hand their answer over the way a method
// returning an object it does not keep a reference for does.
Class factoryClass() {
    static Class const cls = [] {
        Class factory = objc_registerClass("RuntimeTestFactory", nullptr);
        class_addClassMethod(factory, makeSel(), +[](id, SEL, Log* log, const char* name) -> id {
            return objc_autoreleaseReturnValue(make(*log, name));
        });
        class_addMethod(factory, keptSel(), +[](id self, SEL) -> id {
            return objc_autoreleaseReturnValue(objc_retain(static_cast<Keeper*>(self)->kept));
        });
        return factory;
    }();
    return cls;
}

id makeAnswer(Log& log, const char* name) {
    return objc_msgSend<id>(factoryClass(), makeSel(), &log, name);
}

// Counts from the hand-over on: what the method did before it is its own.
std::size_t countAfterHandOver(const Recorder& recorder, objc_operation operation, id object) {
    auto handOver =
        std::find_if(recorder.events.begin(), recorder.events.end(), [&](const objc_event& e) {
            return e.operation == objc_operation::autoreleaseReturnValue && e.object == object;
        });
    EXPECT_NE(handOver, recorder.events.end()) << "the answer was never handed over";
    return static_cast<std::size_t>(
        std::count_if(handOver, recorder.events.end(), [&](const objc_event& e) {
            return e.operation == operation && e.object == object;
        }));
}

}  // namespace

TEST(ReturnValue, ClaimedAtOnceTakesOverTheReferenceWithoutThePool) {
    Log log;
    objc::Strong keeper(new Keeper(make(log, "kept")));

    struct Case {
        const char* what;
        std::function<id()> receive;
        std::uintptr_t references;  // after the claim
        Log destroyed;              // once the caller releases its reference
    };
    const Case cases[] = {
        {"new object", [&] { return objc_retainAutoreleasedReturnValue(makeAnswer(log, "new")); },
         1, {"new"}},
        {"object its receiver keeps",
         [&] {
             return objc_retainAutoreleasedReturnValue(objc_msgSend<id>(keeper.get(), keptSel()));
         },
         2, {}},
        {"through objc::Strong",
         [&] { return objc::Strong::received(makeAnswer(log, "new")).disown(); }, 1, {"new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        void* pool = objc_autoreleasePoolPush();
        std::size_t pending = objc_autoreleasePoolPendingCount();
        Recorder recorder;
        id answer = nullptr;
        {
            Observing observing(recorder);
            answer = c.receive();
        }
        EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
        EXPECT_EQ(objc_retainCount(answer), c.references);
        EXPECT_EQ(countAfterHandOver(recorder, objc_operation::retain, answer), 0u);
        EXPECT_EQ(countAfterHandOver(recorder, objc_operation::autorelease, answer), 0u);

        objc_autoreleasePoolPop(pool);
        EXPECT_EQ(objc_retainCount(answer), c.references);
        objc_release(answer);
        EXPECT_EQ(log, c.destroyed);
    }
}

// An answer nobody claims must live exactly as long as a plain autorelease
// made at the return would: in the pool innermost then, not in one pushed
// later, which could destroy it while the caller still uses it.
TEST(ReturnValue, UnclaimedAnswerWaitsInThePoolInnermostAtTheReturn) {
    Log log;
    void* outer = objc_autoreleasePoolPush();
    std::size_t pending = objc_autoreleasePoolPendingCount();
    id answer = makeAnswer(log, "answer");

    void* inner = objc_autoreleasePoolPush();
    objc_autorelease(make(log, "inner"));
    objc_autoreleasePoolPop(inner);
    EXPECT_EQ(log, Log{"inner"});
    EXPECT_EQ(objc_retainCount(answer), 1u);
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending + 1);

    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(log, (Log{"inner", "answer"}));
}

// Whatever the caller does next instead of claiming, the answer becomes a
// plain autorelease in its place in the pool, and the pop settles it.
TEST(ReturnValue, UnclaimedAnswerBecomesAPlainAutorelease) {
    Log log;
    id other = make(log, "other");

    struct Case {
        const char* what;
        std::function<void()> next;
        Log destroyed;  // by the pop
    };
    const Case cases[] = {
        {"nothing", [] {}, {"answer"}},
        {"autoreleases another object", [&] { objc_autorelease(make(log, "later")); },
         {"later", "answer"}},
        {"receives another answer",
         [&] { objc_release(objc_retainAutoreleasedReturnValue(makeAnswer(log, "second"))); },
         {"second", "answer"}},
        {"takes another object as if it were the answer",
         [&] { objc_release(objc_retainAutoreleasedReturnValue(other)); }, {"answer"}},
        {"lets another answer go unclaimed too", [&] { makeAnswer(log, "second"); },
         {"second", "answer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Recorder recorder;
        void* pool = objc_autoreleasePoolPush();
        id answer = nullptr;
        {
            Observing observing(recorder);
            answer = makeAnswer(log, "answer");
            c.next();
            EXPECT_EQ(objc_retainCount(answer), 1u);
            EXPECT_EQ(objc_retainCount(other), 1u);
            objc_autoreleasePoolPop(pool);
        }
        EXPECT_EQ(log, c.destroyed);
        EXPECT_EQ(countAfterHandOver(recorder, objc_operation::retain, answer), 0u);
        EXPECT_EQ(countAfterHandOver(recorder, objc_operation::autorelease, answer), 1u);
        EXPECT_EQ(countAfterHandOver(recorder, objc_operation::destroy, answer), 1u);
    }
    objc_release(other);
}

TEST(ReturnValue, UnclaimedAnswerOnAThreadWithoutPoolsDiesWithTheThread) {
    Log log;
    std::thread([&] {
        makeAnswer(log, "answer");
        EXPECT_TRUE(log.empty());
    }).join();
    EXPECT_EQ(log, Log{"answer"});
}
