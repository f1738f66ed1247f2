/*
 * Builds app bundles in temporary directories by copying the built launcher, the libraries and a
 * chosen engine framework into place, and runs executables as child processes. runProcess builds
 * argv from an optional wrapper command, the program and its arguments, and appends extra
 * variables to a copy of the current environment. It points the child's standard input at
 * /dev/null and sends its output and errors to files inside a TempDir, then waits for the child
 * and reads both files back once it has ended. TempDir removes its directory and everything in it
 * when destroyed, so those files are gone once runProcess returns.
 */
#include "AppBundle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why the
// pattern is kept in a mutable string and stored only after the call succeeds.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

// Errors go into ignored so that the destructor never throws; a directory that cannot be removed
// is left behind.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The variable is split on whitespace only, so a wrapper word cannot hold spaces or quotes; an
// unset or blank variable gives no words, which means an unwrapped run.
std::vector<std::string> wrapperWords() {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("LAUNCHER_TEST_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

}  // namespace

ProcessResult runProcess(const fs::path& executable, const RunOptions& options) {
    TempDir outputs;
    const fs::path out = outputs.path() / "out";
    const fs::path err = outputs.path() / "err";

    // wrapped depends on whether any words came back, not on options.wrapped alone, so a wrapped
    // request without the variable runs the executable directly; with "valgrind -q" the argv is
    // valgrind, -q, the executable's path, then the arguments.
    std::vector<std::string> words = options.wrapped ? wrapperWords() : std::vector<std::string>{};
    const bool wrapped = !words.empty();
    // A wrapper starts the executable under its own path: argv[0] cannot be
    // chosen then.
    words.push_back(wrapped || options.argv0.empty() ? executable.string() : options.argv0);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    // These pointers point into the strings held by words, so words must not change until the
    // spawn call has returned.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        variables.emplace_back(*v);
    }
    // The extra entries are appended after the inherited ones and are not merged with them by
    // name.
    variables.insert(variables.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With standard input on /dev/null, a child that reads input gets end-of-file instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.workingDirectory.empty()) {
        // The directory change happens in the child before it starts, so the test process's own
        // working directory stays the same.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    const std::string program = wrapped ? words.front() : executable.string();
    pid_t pid = 0;
    // posix_spawnp looks the wrapper up on PATH, while the executable is started by its path; both
    // return an error number rather than setting errno.
    int failed = wrapped ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                         : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::system_error(failed, std::generic_category(), "posix_spawn " + program);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is read only after the child
    // has ended.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    // exitCode keeps its default of -1 when a signal ended the child.
    ProcessResult result;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // Both files are read before outputs goes out of scope and deletes them.
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

std::string infoPlist(const std::string& principalClass, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>NSPrincipalClass</key>\n\t<string>" + principalClass + "</string>\n"
           "</dict>\n</plist>\n";
}

// create_directories on framework() also creates path_ and Frameworks; copy_file fails when the
// target already exists, so dir must not already hold App.app.
AppBundle::AppBundle(const fs::path& dir, const fs::path& engineCode, const std::string& principalClass)
    : path_(dir / "App.app") {
    fs::create_directories(framework());
    fs::copy_file(APP_EXECUTABLE, executable());
    fs::copy_file(OBJC_LIBRARY, frameworks() / fs::path(OBJC_LIBRARY).filename());
    fs::copy_file(FOUNDATION_LIBRARY, frameworks() / fs::path(FOUNDATION_LIBRARY).filename());
    fs::copy_file(engineCode, framework() / "EngineFramework");
    std::ofstream(framework() / "Info.plist") << infoPlist(principalClass);
}

ProcessResult AppBundle::run(RunOptions options) const { return runProcess(executable(), options); }

fs::path testEngine(const std::string& behaviour) {
    return fs::path(TEST_ENGINES_DIR) / behaviour / "EngineFramework.framework" / "EngineFramework";
}

std::string testEngineClass(const std::string& behaviour) { return "TestEngine" + behaviour; }
