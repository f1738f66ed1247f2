// App bundles made in a temporary directory from the built launcher, the
// stand-in libraries and an engine framework of the test's choosing, and the
// running of their launcher as a process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// A directory that exists as long as the object does.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// How a process ended, and what it wrote.
struct ProcessResult {
    int exitCode = -1;   ///< -1 when it ended by a signal
    int signal = 0;      ///< the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> arguments;   ///< after argv[0]
    std::string argv0;                    ///< empty: the executable's path; not for wrapped runs
    std::filesystem::path workingDirectory;  ///< empty: the test's own
    std::vector<std::string> environment;    ///< extra NAME=value entries
    bool wrapped = true;  ///< run under LAUNCHER_TEST_WRAPPER, when that is set
};

/// Runs `executable` and waits for it. When the environment variable
/// LAUNCHER_TEST_WRAPPER holds a command (valgrind, say), a wrapped run
/// starts that command with the executable and its arguments after it.
ProcessResult runProcess(const std::filesystem::path& executable, const RunOptions& options);

/// The XML property list of an engine framework.
std::string infoPlist(const std::string& principalClass,
                      const std::string& executable = "EngineFramework");

/// <dir>/App.app with the launcher, the stand-in libraries in Frameworks/,
/// and Frameworks/EngineFramework.framework holding `engineCode` as its code
/// file and an Info.plist naming `principalClass`.
class AppBundle {
public:
    AppBundle(const std::filesystem::path& dir, const std::filesystem::path& engineCode,
              const std::string& principalClass);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path executable() const { return path_ / "App"; }
    std::filesystem::path frameworks() const { return path_ / "Frameworks"; }
    std::filesystem::path framework() const { return frameworks() / "EngineFramework.framework"; }

    ProcessResult run(RunOptions options = {}) const;

private:
    std::filesystem::path path_;
};

/// Where the build put the engine framework built for `behaviour`.
std::filesystem::path testEngine(const std::string& behaviour);

/// The test engine's class name for `behaviour`.
std::string testEngineClass(const std::string& behaviour);
