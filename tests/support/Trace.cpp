/*
 * Turns the runtime's observer events into one text line each, naming objects by class and a
 * per-class number instead of by address. start installs observe as the process-wide observer with
 * this trace as its context, so the trace must stay alive while it records; stop removes the
 * observer, and only when this trace installed it. label keeps live_ for objects seen and still
 * alive and counters_ for each class name, and observe removes an object from live_ when it is
 * destroyed.
 */
#include "Trace.h"

#include <algorithm>

void Trace::start() {
    recording_ = true;
    objc_setObserver(&Trace::observe, this);
}

void Trace::stop() {
    if (recording_) {
        objc_setObserver(nullptr, nullptr);
        recording_ = false;
    }
}

// An object already seen keeps its label; a new one gets the next number for its class, so the
// first two unseen instances of Foo become Foo#1 and Foo#2.
std::string Trace::label(id obj) {
    if (obj == nullptr) {
        return "nil";
    }
    Class cls = object_getClass(obj);
    if (class_isMetaClass(cls)) {
        return std::string("+") + class_getName(cls);
    }
    for (const Seen& seen : live_) {
        if (seen.object == obj) {
            return seen.label;
        }
    }
    std::string name = class_getName(cls);
    auto counter = std::find_if(counters_.begin(), counters_.end(),
                                [&](const auto& entry) { return entry.first == name; });
    if (counter == counters_.end()) {
        counters_.emplace_back(name, 0);
        counter = counters_.end() - 1;
    }
    // Counters never go down, so an object that later reuses a freed address gets a new number
    // instead of the old label.
    std::string made = name + "#" + std::to_string(++counter->second);
    live_.push_back(Seen{obj, made});
    return made;
}

void Trace::observe(const objc_event& event, void* context) {
    auto& trace = *static_cast<Trace*>(context);
    switch (event.operation) {
    case objc_operation::poolPush: trace.lines_.push_back("push"); return;
    case objc_operation::poolPop: trace.lines_.push_back("pop"); return;
    case objc_operation::message:
        trace.lines_.push_back("send " + trace.label(event.object) + " " + sel_getName(event.selector));
        return;
    case objc_operation::retain: trace.lines_.push_back("retain " + trace.label(event.object)); return;
    case objc_operation::release: trace.lines_.push_back("release " + trace.label(event.object)); return;
    case objc_operation::autorelease:
        trace.lines_.push_back("autorelease " + trace.label(event.object));
        return;
    case objc_operation::autoreleaseReturnValue:
        trace.lines_.push_back("give " + trace.label(event.object));
        return;
    case objc_operation::retainAutoreleasedReturnValue:
        trace.lines_.push_back("take " + trace.label(event.object));
        return;
    case objc_operation::destroy:
        // The label is taken before the entry is erased, so the destroy line names the object as
        // its earlier lines did.
        trace.lines_.push_back("destroy " + trace.label(event.object));
        // The address may come back for another object.
        std::erase_if(trace.live_, [&](const Seen& seen) { return seen.object == event.object; });
        return;
    }
}

// Each expected line is searched for after the previous match, so a line expected twice needs two
// separate matches; an empty list is always true.
bool linesInOrder(const std::vector<std::string>& lines, std::initializer_list<std::string> expected) {
    auto next = lines.begin();
    for (const std::string& line : expected) {
        next = std::find(next, lines.end(), line);
        if (next == lines.end()) {
            return false;
        }
        ++next;
    }
    return true;
}

// Only lines equal to line are counted, not lines that merely contain it.
std::size_t Trace::count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::string Trace::text() const {
    std::string all;
    for (const std::string& line : lines_) {
        all += line + "\n";
    }
    return all;
}
