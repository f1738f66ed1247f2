// Objects for the runtime's tests that write their name into a log when they
// are destroyed, so that a test can tell what was destroyed and in which
// order.
#pragma once

#include <objc/runtime.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace runtime_test {

using Log = std::vector<std::string>;

// Class names are process-wide, so each test class is registered on first
// use and then shared by every test of the binary.
inline Class trackedClass() {
    static Class const cls = objc_registerClass("RuntimeTestTracked", nullptr);
    return cls;
}

// A new class for a test that changes its methods, under a name no other
// run of the test has used in this process (--gtest_repeat runs it again).
inline Class freshClass(const std::string& name, Class superclass = nullptr) {
    static int made = 0;
    return objc_registerClass((name + std::to_string(++made)).c_str(), superclass);
}

struct Tracked : objc_object {
    Tracked(Log& log, std::string name, std::function<void()> whenDestroyed = {})
        : objc_object(trackedClass()),
          log_(log),
          name_(std::move(name)),
          whenDestroyed_(std::move(whenDestroyed)) {}

    // For constant objects, which must never reach the destructor.
    Tracked(Log& log, std::string name, immortal_t)
        : objc_object(trackedClass(), immortal), log_(log), name_(std::move(name)) {}

    ~Tracked() override {
        log_.push_back(name_);
        if (whenDestroyed_) {
            whenDestroyed_();
        }
    }

    Log& log_;
    std::string name_;
    std::function<void()> whenDestroyed_;
};

inline id make(Log& log, std::string name, std::function<void()> whenDestroyed = {}) {
    return new Tracked(log, std::move(name), std::move(whenDestroyed));
}

// Every operation the observer hears, in order.
struct Recorder {
    std::vector<objc_event> events;

    static void record(const objc_event& event, void* context) {
        static_cast<Recorder*>(context)->events.push_back(event);
    }
};

// Installs a recorder for the scope, and takes it away even when an
// assertion leaves the test early.
class Observing {
public:
    explicit Observing(Recorder& recorder) noexcept { objc_setObserver(&Recorder::record, &recorder); }
    explicit Observing(objc_observer observer, void* context) noexcept {
        objc_setObserver(observer, context);
    }
    ~Observing() { objc_setObserver(nullptr, nullptr); }
    Observing(const Observing&) = delete;
    Observing& operator=(const Observing&) = delete;
};

}  // namespace runtime_test

inline bool operator==(const objc_event& a, const objc_event& b) {
    return a.operation == b.operation && a.object == b.object && a.selector == b.selector &&
           a.pool == b.pool;
}

// Readable failure messages for event lists.
inline void PrintTo(const objc_event& event, std::ostream* out) {
    static const char* const names[] = {"poolPush", "poolPop", "retain", "release", "autorelease",
                                        "autoreleaseReturnValue", "retainAutoreleasedReturnValue",
                                        "message", "destroy"};
    *out << names[static_cast<int>(event.operation)] << "(object " << event.object;
    if (event.selector != nullptr) {
        *out << ", " << sel_getName(event.selector);
    }
    if (event.pool != nullptr) {
        *out << ", pool " << event.pool;
    }
    *out << ")";
}
