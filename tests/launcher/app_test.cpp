// The launcher run as a process, in app bundles made for each test.
#include "AppBundle.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 0xff gives "ff". This matches
// the test engine's encoding of arguments.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// What the test engine writes when it received `argv` untouched.
std::string expectedReport(const std::vector<std::string>& argv) {
    // argc counts argv[0] too, so callers must put the executable path at the front of argv
    // themselves.
    std::string report = "argc=" + std::to_string(argv.size()) + "\n";
    for (const std::string& argument : argv) {
        report += "arg=" + hex(argument) + "\n";
    }
    // The fixed tail says that environ follows the kernel's argument vector, that argv[0] is
    // libc's own pointer and that the header passed is the executable's own.
    return report + "vector=process\nargv0=libc\nheader=own\n";
}

std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    // getline strips each newline. joined restores them when lines are printed in messages.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class AppTest : public testing::Test {
protected:
    AppBundle makeApp(const std::string& behaviour) {
        return AppBundle(dir.path(), testEngine(behaviour), testEngineClass(behaviour));
    }
    TempDir dir;
};

TEST_F(AppTest, HandsTheArgumentsToTheEngineUnchanged) {
    AppBundle app = makeApp("Normal");
    std::vector<std::string> arguments = {"first", "", "two words", "--unknown-option=1",
                                          "\xff\xfe not utf-8 \x01", "caf\xc3\xa9"};
    ProcessResult result = app.run({.arguments = arguments});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The engine sees the executable path as argv[0] because run starts the process under that
    // path.
    arguments.insert(arguments.begin(), app.executable().string());
    EXPECT_EQ(result.out, expectedReport(arguments));
    EXPECT_EQ(result.err, "");
}

TEST_F(AppTest, HandsAnyArgumentVectorToTheEngineByteForByte) {
    AppBundle app = makeApp("Normal");
    std::vector<std::string> many;
    for (int i = 0; i < 10'000; ++i) {
        many.push_back(std::to_string(i));
    }
    // Linux refuses to start a program with one argument of 128 KiB or more,
    // its NUL included (MAX_ARG_STRLEN): this is the longest it takes.
    std::string longest(128 * 1024 - 1, '\0');
    for (std::size_t i = 0; i < longest.size(); ++i) {
        // The byte value cycles through 1 to 255, so i=254 gives 255 and i=255 gives 1, and no NUL
        // appears inside the argument.
        longest[i] = static_cast<char>(1 + i % 255);  // every byte but NUL
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"ten thousand arguments", many},
        {"empty arguments", {"", "", "between", "", ""}},
        {"bytes that are not UTF-8",
         {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xfe\xff", "caf\xe9", "\x1b[31m\n\t"}},
        {"the longest single argument", {longest}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = app.run({.arguments = c.arguments});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> argv = c.arguments;
        argv.insert(argv.begin(), app.executable().string());
        // EXPECT_TRUE is used so that a mismatch prints only the first 300 bytes, not a report
        // holding a 128 KiB argument twice.
        EXPECT_TRUE(result.out == expectedReport(argv))
            << "the engine's report differs; it begins:\n" << result.out.substr(0, 300);
        EXPECT_EQ(result.err, "");
    }
}

// The bundle is where the running executable lies, whatever argv[0] says: a
// launcher that went by argv[0] would start the other bundle's engine, which
// answers no instance.
TEST_F(AppTest, LoadsTheFrameworkBesideTheRealExecutableWhateverArgv0Says) {
    AppBundle app = makeApp("Normal");
    TempDir otherDir;
    // The other bundle's engine answers no instance, so loading it would exit 1 with no report.
    // Exit 0 with a report proves the real executable's bundle was used.
    AppBundle other(otherDir.path(), testEngine("NullInstance"), testEngineClass("NullInstance"));
    struct Case {
        const char* name;
        std::string argv0;
        fs::path workingDirectory;
    } cases[] = {
        {"another bundle's executable", other.executable().string(), "/"},
        {"a relative path to it", "./App", other.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A wrapper would start the executable under its own path.
        ProcessResult result =
            app.run({.argv0 = c.argv0, .workingDirectory = c.workingDirectory, .wrapped = false});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The engine must receive the misleading argv[0] unchanged, even though it is not used to
        // find the bundle.
        EXPECT_EQ(result.out, expectedReport({c.argv0}));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(AppTest, RunsTheLinkedFrameworkAndReleasesTheEngineBeforePoppingThePool) {
    AppBundle app = makeApp("Normal");
    const fs::path trace = dir.path() / "trace";
    ProcessResult result = app.run({.environment = {"TEST_ENGINE_TRACE=" + trace.string()}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = readLines(trace);
    // The expected trace requires the framework bundle to be released before the application main
    // runs, and the engine to be released and destroyed before the pool pops.
    EXPECT_TRUE(linesInOrder(lines, {
        "push",
        "send +NSBundle mainBundle",
        "send +NSBundle bundleWithPath:",
        "send NSBundle#2 isLoaded",
        "send NSBundle#2 principalClass",
        "send +TestEngineNormal getInstance",
        "give TestEngineNormal#1",
        "take TestEngineNormal#1",
        "send TestEngineNormal#1 appController",
        "send TestEngineNormal#1 setExecuteHeader:",
        "release NSBundle#2",
        "give TestEngineNormal#1",
        "take TestEngineNormal#1",
        "send TestEngineNormal#1 runUIApplicationMainWithArgc:argv:",
        "release TestEngineNormal#1",
        "destroy TestEngineNormal#1",
        "pop",
    })) << joined(lines);
    // The system loader mapped the framework before main ran.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "send NSBundle#2 load"), 0) << joined(lines);
}

TEST_F(AppTest, StartsFromAnyWorkingDirectoryThroughASymlinkAndWhenCopied) {
    AppBundle app = makeApp("Normal");
    TempDir elsewhere;
    // The whole test directory is linked, so the last case reaches the executable by a path that
    // passes through the symlink.
    fs::create_directory_symlink(dir.path(), elsewhere.path() / "link");
    fs::create_symlink(app.executable(), elsewhere.path() / "App");
    fs::copy(app.path(), elsewhere.path() / "Copy.app", fs::copy_options::recursive);

    struct Case {
        const char* name;
        fs::path executable;
        fs::path workingDirectory;
    } cases[] = {
        {"another working directory", app.executable(), "/"},
        {"symlink to the executable", elsewhere.path() / "App", elsewhere.path()},
        {"through a symlinked folder", elsewhere.path() / "link" / "App.app" / "App", "/"},
        {"copied bundle", elsewhere.path() / "Copy.app" / "App", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // runProcess starts the given path directly, so argv[0] is that path, which is what the
        // expected report uses.
        ProcessResult result = runProcess(c.executable, {.workingDirectory = c.workingDirectory});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, expectedReport({c.executable.string()}));
    }
}

TEST_F(AppTest, FailsWithOneLineWhenThereIsNoEngineInstance) {
    struct Case {
        const char* behaviour;
        const char* principalClass;   // null: the engine's own
        const char* bundleServicesSay;  // what the bundle services' line holds, or null
    } cases[] = {
        {"NullInstance", nullptr, nullptr},
        {"Normal", "NoSuchClass", "NoSuchClass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempDir caseDir;
        // In the second case the principal class names a class that does not exist. Bundle
        // services then write their own line before the launcher's, making two lines in all.
        std::string principal = c.principalClass ? c.principalClass : testEngineClass(c.behaviour);
        AppBundle app(caseDir.path(), testEngine(c.behaviour), principal);
        ProcessResult result = app.run();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "") << "no application main may run";
        const std::string launcherLine = "App: no engine instance could be had from the engine framework at " +
                                         app.framework().string() + "\n";
        // Asserting the length first keeps the substr start from wrapping around below zero.
        ASSERT_GE(result.err.size(), launcherLine.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - launcherLine.size()), launcherLine) << result.err;
        if (c.bundleServicesSay != nullptr) {
            EXPECT_NE(result.err.find(c.bundleServicesSay), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        } else {
            EXPECT_EQ(result.err, launcherLine);
        }
    }
}

TEST_F(AppTest, AnExceptionEndsTheProcessWithItsOwnMessage) {
    struct Case {
        const char* behaviour;
        const char* message;
    } cases[] = {
        {"ThrowsInGetInstance", "TestEngineThrowsInGetInstance getInstance failed on purpose"},
        {"ThrowsInSetExecuteHeader", "TestEngineThrowsInSetExecuteHeader setExecuteHeader: failed on purpose"},
        {"ThrowsInApplicationMain",
         "TestEngineThrowsInApplicationMain runUIApplicationMainWithArgc:argv: failed on purpose"},
        {"NoGetInstance", "+[TestEngineNoGetInstance getInstance]: unrecognized selector sent to class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempDir caseDir;
        AppBundle app(caseDir.path(), testEngine(c.behaviour), testEngineClass(c.behaviour));
        // A leak checker has nothing to say about a process that aborts.
        ProcessResult result = app.run({.wrapped = false});
        // An uncaught exception ends the process with SIGABRT. For NoGetInstance, the message is
        // the runtime's unrecognized-selector text rather than one from the engine.
        EXPECT_EQ(result.signal, SIGABRT) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
