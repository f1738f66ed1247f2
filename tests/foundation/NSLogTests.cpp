/*
 * Checks what NSLog writes on standard error: one line per call, prefixed with the program's short
 * name, formatted like printf. The message's control bytes, backslash and non-ASCII bytes are
 * written as a backslash, an x and two hex digits. Each test captures standard error with stderrOf
 * and compares it with lineFor.
 */
#include "support.h"

#include <cerrno>
#include <string>

namespace foundation_test {
namespace {

std::string lineFor(const std::string& message) {
    // The prefix is glibc's basename of argv[0], so for a test binary "foo_tests" and message "hi"
    // this gives "foo_tests: hi\n".
    return std::string(program_invocation_short_name) + ": " + message + "\n";
}

struct Escaping {
    const char* name;
    const char* message;
    const char* written;
};

class LogEscapingTest : public testing::TestWithParam<Escaping> {};

TEST_P(LogEscapingTest, WritesOneLineWithUnprintableBytesEscaped) {
    const Escaping& c = GetParam();
    std::string output = stderrOf([&] { NSLog("%s", c.message); });
    EXPECT_EQ(output, lineFor(c.written));
}

// Escaping a newline or carriage return keeps the output to one line. A backslash is escaped too,
// so an escape can't be confused with literal text. An empty message still gives the prefix and
// newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscapingTest,
    testing::Values(Escaping{"Printable", "plain text ~ [ok]", "plain text ~ [ok]"},
                    Escaping{"Empty", "", ""},
                    Escaping{"LineBreaks", "one\ntwo\r", "one\\x0atwo\\x0d"},
                    Escaping{"Tab", "a\tb", "a\\x09b"},
                    Escaping{"Backslash", "C:\\dir", "C:\\x5cdir"},
                    Escaping{"Delete", "\x7f", "\\x7f"},
                    Escaping{"Utf8", "caf\xc3\xa9", "caf\\xc3\\xa9"}),
    CaseName());

TEST(LogTest, FormatsLikePrintf) {
    std::string output = stderrOf([] { NSLog("%s has %d items (%.1f%%)", "list", 3, 37.5); });
    EXPECT_EQ(output, lineFor("list has 3 items (37.5%)"));
}

// A message of 100000 bytes checks that no fixed buffer cuts the line short.
TEST(LogTest, LongMessageStaysWhole) {
    std::string message(100000, 'x');
    std::string output = stderrOf([&] { NSLog("%s", message.c_str()); });
    EXPECT_EQ(output, lineFor(message));
}

}  // namespace
}  // namespace foundation_test
