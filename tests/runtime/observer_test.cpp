// The runtime's observer: what it hears, in which order, and what it does not.
#include "tracked.h"

#include <gtest/gtest.h>

using namespace runtime_test;

namespace {

// Builds an expected event; selector and pool default to null because most operations carry
// neither.
objc_event event(objc_operation operation, id object, SEL selector = nullptr,
                 const void* pool = nullptr) {
    return objc_event{operation, object, selector, pool};
}

Class answeringClass() {
    static Class const cls = [] {
        Class answering = objc_registerClass("RuntimeTestAnswering", nullptr);
        // This is a class method, so the message goes to the class object, which then appears as
        // the event's object.
        class_addClassMethod(answering, sel_registerName("answer"),
                             +[](id, SEL) -> int { return 42; });
        return answering;
    }();
    return cls;
}

}  // namespace

TEST(Observer, HearsEveryOperationInOrderIncludingMessagesToNull) {
    Log log;
    id obj = make(log, "obj");
    id answer = make(log, "answer");
    Class answering = answeringClass();
    SEL nothing = sel_registerName("nothing");
    SEL answerSel = sel_registerName("answer");
    Recorder recorder;
    void* pool = nullptr;
    {
        // Only operations inside this block are expected in recorder; the size check at the end
        // shows that later ones are not heard.
        Observing observing(recorder);
        pool = objc_autoreleasePoolPush();
        objc_retain(obj);
        objc_autorelease(obj);
        // A message to null is still reported, with a null object and the selector.
        objc_msgSend<void>(nullptr, nothing);
        EXPECT_EQ(objc_msgSend<int>(answering, answerSel), 42);
        objc_release(obj);
        // The inner call runs first, so autoreleaseReturnValue is heard before
        // retainAutoreleasedReturnValue. The pair leaves answer at its single reference, which is
        // why the next release destroys it.
        objc_retainAutoreleasedReturnValue(objc_autoreleaseReturnValue(answer));
        objc_release(answer);
        objc_autoreleasePoolPop(pool);
    }
    // obj was retained to 2, autoreleased, and released to 1. The pop then releases the pending
    // entry after its own event, and obj is destroyed there.
    const std::vector<objc_event> expected = {
        event(objc_operation::poolPush, nullptr, nullptr, pool),
        event(objc_operation::retain, obj),
        event(objc_operation::autorelease, obj),
        event(objc_operation::message, nullptr, nothing),
        event(objc_operation::message, answering, answerSel),
        event(objc_operation::release, obj),
        event(objc_operation::autoreleaseReturnValue, answer),
        event(objc_operation::retainAutoreleasedReturnValue, answer),
        event(objc_operation::release, answer),
        event(objc_operation::destroy, answer),
        event(objc_operation::poolPop, nullptr, nullptr, pool),
        event(objc_operation::release, obj),
        event(objc_operation::destroy, obj),
    };
    EXPECT_EQ(recorder.events, expected);
    EXPECT_EQ(log, (Log{"answer", "obj"}));

    id after = make(log, "after");
    objc_release(after);
    // After the observer is gone, new operations add no events.
    EXPECT_EQ(recorder.events.size(), expected.size());
}

// An observer that used the runtime and heard itself would recurse without
// end, so what it does while listening must stay silent.
TEST(Observer, DoesNotHearItsOwnOperations) {
    struct Busy {
        Recorder recorder;
        id helper;
        // Everything below calls the runtime from inside the callback. None of it may be recorded,
        // or the callback would recurse.
        static void hear(const objc_event& e, void* context) {
            auto* self = static_cast<Busy*>(context);
            self->recorder.events.push_back(e);
            void* pool = objc_autoreleasePoolPush();
            objc_autorelease(objc_retain(self->helper));
            objc_msgSend<void>(nullptr, sel_registerName("fromTheObserver"));
            objc_autoreleasePoolPop(pool);
        }
    };
    Log log;
    id obj = make(log, "obj");
    Busy busy{{}, make(log, "helper")};
    {
        Observing observing(&Busy::hear, &busy);
        objc_retain(obj);
        objc_release(obj);
    }
    EXPECT_EQ(busy.recorder.events,
              (std::vector<objc_event>{event(objc_operation::retain, obj),
                                       event(objc_operation::release, obj)}));
    // helper's retain was balanced by the autorelease that the observer's own pop released, so
    // after two callbacks it is back at 1.
    EXPECT_EQ(objc_retainCount(busy.helper), 1u);
    objc_release(busy.helper);
    objc_release(obj);
}

// Before, so that an observer can still look at what is about to change or
// go away.
TEST(Observer, HearsEachOperationBeforeItTakesEffect) {
    struct Seen {
        objc_operation operation;
        std::uintptr_t references;
        std::size_t destroyed;
        bool operator==(const Seen&) const = default;
    };
    struct Watch {
        id obj;
        const Log* log;
        std::vector<Seen> seen;
        static void hear(const objc_event& e, void* context) {
            auto* self = static_cast<Watch*>(context);
            // Reading the count and the log size inside the callback captures the state before the
            // operation takes effect.
            self->seen.push_back(Seen{e.operation, objc_retainCount(self->obj), self->log->size()});
        }
    };
    Log log;
    Watch watch{make(log, "obj"), &log, {}};
    {
        Observing observing(&Watch::hear, &watch);
        objc_retain(watch.obj);
        objc_release(watch.obj);
        objc_release(watch.obj);
    }
    // Before the retain the count is 1; before the first release it is 2, and before the second it
    // is 1. destroy is heard at 0 with the log still empty, so the object is not yet gone.
    const std::vector<Seen> expected = {
        {objc_operation::retain, 1, 0},
        {objc_operation::release, 2, 0},
        {objc_operation::release, 1, 0},
        {objc_operation::destroy, 0, 0},
    };
    ASSERT_EQ(watch.seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(watch.seen[i] == expected[i]);
    }
    EXPECT_EQ(log, Log{"obj"});
}
