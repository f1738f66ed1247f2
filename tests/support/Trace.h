// A record of the runtime's operations, one line each, for tests that assert
// the order in which things happen.
//
// Lines read:   push / pop
//               send <receiver> <selector>
//               retain | release | autorelease | give | take | destroy <object>
// where an object is "nil", "+Name" for the class Name, or "Name#n" for the
// n-th instance of Name seen ("give" is objc_autoreleaseReturnValue, "take"
// objc_retainAutoreleasedReturnValue).
#pragma once

#include <objc/runtime.h>

#include <initializer_list>
#include <string>
#include <vector>

/// True when `expected` appears in `lines` in that order, other lines
/// allowed in between.
bool linesInOrder(const std::vector<std::string>& lines, std::initializer_list<std::string> expected);

class Trace {
public:
    /// Starts recording; the process's observer is this trace until stop().
    void start();
    void stop();
    ~Trace() { stop(); }

    const std::vector<std::string>& lines() const { return lines_; }

    /// The label that the trace gives obj, as in its lines.
    std::string label(id obj);

    /// True when `expected` appears in the trace in that order, other lines
    /// allowed in between.
    bool hasInOrder(std::initializer_list<std::string> expected) const { return linesInOrder(lines_, expected); }

    /// How many lines are exactly `line`.
    std::size_t count(const std::string& line) const;

    /// The whole trace, a line each, for failure messages.
    std::string text() const;

private:
    static void observe(const objc_event& event, void* context);

    struct Seen {
        id object;
        std::string label;
    };
    std::vector<Seen> live_;
    std::vector<std::pair<std::string, int>> counters_;
    std::vector<std::string> lines_;
    bool recording_ = false;
};
