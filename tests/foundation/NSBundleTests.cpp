/*
 * Tests NSBundle by sending it messages through the runtime, using small wrappers for each
 * selector. They cover how mainBundle finds the real program directory, which paths
 * bundleWithPath: accepts, isLoaded and load against linked, running and loadable code, and
 * principalClass with its Info.plist rules. BundleTest builds bundle directories under a temporary
 * directory, each with an optional Info.plist and code that is either linked in or written out.
 * Many cases read standard error and require either nothing or exactly one line that names the
 * faulty file. Results and failures are cached per bundle object, and one test depends on being
 * the only one that loads its framework.
 */
#include "support.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace foundation_test {
namespace {

// The result is not wrapped in a Strong; the mainBundle test requires that getting it changes
// neither its count nor the pool.
id mainBundle() {
    return objc_msgSend<id>(objc_getClass("NSBundle"), sel("mainBundle"));
}

bool isLoaded(const objc::Strong& bundle) {
    return objc_msgSend<bool>(bundle.get(), sel("isLoaded"));
}

bool load(const objc::Strong& bundle) {
    return objc_msgSend<bool>(bundle.get(), sel("load"));
}

Class principalClass(const objc::Strong& bundle) {
    return objc_msgSend<Class>(bundle.get(), sel("principalClass"));
}

// entries must be complete key and value pairs, as entry makes them. They are wrapped in the plist
// header and a top-level dict.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           entries + "</dict>\n</plist>\n";
}

// The value is not escaped, so it must contain no XML markup characters.
std::string entry(const std::string& key, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// The file that the build makes for a test framework's code.
fs::path codeOf(const char* frameworkDir, const char* name) {
    return fs::path(frameworkDir) / name;
}

// pool_ is declared before temp_, so it is destroyed after it: the autoreleased objects of a test
// are released once its directory is gone.
class BundleTest : public testing::Test {
protected:
    // Makes the directory <temp>/<name>, with an Info.plist when one is given.
    fs::path makeBundle(const std::string& name, const std::optional<std::string>& info) {
        // create_directories does not fail when the directory already exists.
        fs::path dir = temp_.path() / name;
        fs::create_directories(dir);
        if (info) {
            writeFile(dir / "Info.plist", *info);
        }
        return dir;
    }

    Pool pool_;
    TempDir temp_;
};

// --- mainBundle

TEST_F(BundleTest, MainBundleIsTheExecutablesDirectoryForTheLifeOfTheProcess) {
    // The pending count and the retain count are taken first, so the second call can be shown to
    // add neither a retain nor an autorelease.
    std::size_t pending = objc_autoreleasePoolPendingCount();
    id bundle = mainBundle();
    ASSERT_NE(bundle, nullptr);
    std::uintptr_t references = objc_retainCount(bundle);

    EXPECT_EQ(mainBundle(), bundle);
    EXPECT_EQ(objc_retainCount(bundle), references);
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);
    // The bundle path is compared with the canonical program directory, so links in
    // TEST_PROGRAM_DIR must be resolved.
    EXPECT_EQ(bundlePath(bundle), fs::canonical(TEST_PROGRAM_DIR).string());
}

struct Started {
    // Stays -1 unless the child exits normally, for example when fork fails or a signal kills the
    // child.
    int status = -1;
    std::string output;
};

// Runs `program` in `dir` with a misleading argv[0] and environment, and
// answers its exit status and standard output.
Started start(const fs::path& program, const fs::path& dir) {
    int ends[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the exec'd program; dup2 clears the flag
    // on the copy, so standard output survives the exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        // argv[0] and PWD point at a place that does not exist, so the program has to find its
        // directory from the real executable.
        char argument[] = "/nowhere/App";
        char variable[] = "PWD=/nowhere";
        char* argv[] = {argument, nullptr};
        char* envp[] = {variable, nullptr};
        // If chdir or execve fails, the child exits with 127, which the test then sees as the
        // status.
        if (::chdir(dir.c_str()) == 0) {
            ::execve(program.c_str(), argv, envp);
        }
        ::_exit(127);
    }
    ::close(ends[1]);
    Started started;
    char buffer[256];
    ssize_t count;
    // Reads until end of file, which comes only once the child closes its standard output. The
    // parent closes its own write end first; otherwise end of file would never arrive.
    while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        started.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    int status = 0;
    // child > 0 keeps a failed fork, which returns -1, from being waited on; status then stays -1.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        started.status = WEXITSTATUS(status);
    }
    return started;
}

struct Start {
    const char* name;
    // Answers the program to run from the temporary directory `temp`, and
    // the directory to run it in.
    std::function<std::pair<fs::path, fs::path>(const fs::path& temp)> prepare;
};

class MainBundleStartTest : public testing::TestWithParam<Start> {
protected:
    TempDir temp_;
};

TEST_P(MainBundleStartTest, FindsTheDirectoryOfTheRealExecutable) {
    auto [program, dir] = GetParam().prepare(temp_.path());
    Started started = start(program, dir);
    EXPECT_EQ(started.status, 0);
    // The expected output is the canonical directory of the real program and a newline, so every
    // link must be followed to the end.
    EXPECT_EQ(started.output, fs::canonical(PRINT_MAIN_BUNDLE).parent_path().string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainBundleStartTest,
    testing::Values(
        Start{"DirectlyFromAnotherDirectory",
              [](const fs::path& temp) { return std::pair{fs::path(PRINT_MAIN_BUNDLE), temp}; }},
        Start{"ThroughALinkFromTheRoot",
              [](const fs::path& temp) {
                  // An absolute link in the temporary directory, run by that path from the root
                  // directory.
                  fs::create_symlink(PRINT_MAIN_BUNDLE, temp / "App");
                  return std::pair{temp / "App", fs::path("/")};
              }},
        Start{"ThroughRelativeLinksFromTheLinksDirectory",
              [](const fs::path& temp) {
                  // Run as ./App inside bin: bin/App leads to ../real, which is temp/real, which
                  // leads to the program. Each relative link must be resolved against the
                  // directory of that link.
                  fs::create_directory(temp / "bin");
                  fs::create_symlink(PRINT_MAIN_BUNDLE, temp / "real");
                  fs::create_symlink("../real", temp / "bin" / "App");
                  return std::pair{fs::path("./App"), temp / "bin"};
              }}),
    CaseName());

// --- bundleWithPath:

struct Lookup {
    const char* name;
    // Joined to the temporary directory with "/", so "/Dir.bundle" gives a doubled separator.
    const char* path;  // after the temporary directory and a separator
    bool isBundle;
};

class BundleLookupTest : public BundleTest, public testing::WithParamInterface<Lookup> {};

TEST_P(BundleLookupTest, MakesBundlesOnlyForDirectoriesAndKeepsThePathAsGiven) {
    // Each case builds the same set: a directory, a file, a link to each of them, and a link to
    // nothing.
    fs::create_directory(temp_.path() / "Dir.bundle");
    writeFile(temp_.path() / "file", "not a directory");
    fs::create_directory_symlink("Dir.bundle", temp_.path() / "DirLink");
    fs::create_symlink("file", temp_.path() / "FileLink");
    fs::create_symlink("Missing", temp_.path() / "Dangling");
    const Lookup& c = GetParam();
    std::string given = temp_.path().string() + "/" + c.path;

    objc::Strong bundle = bundleWithPath(given);

    if (c.isBundle) {
        ASSERT_NE(bundle.get(), nullptr);
        // The path is kept exactly as given, with trailing or doubled separators and dot segments
        // left in place.
        EXPECT_EQ(bundlePath(bundle.get()), given);
        // The Strong holds the only reference, so the bundle is kept in no cache and no pool.
        EXPECT_EQ(objc_retainCount(bundle.get()), 1u);
    } else {
        EXPECT_EQ(bundle.get(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleLookupTest,
    testing::Values(Lookup{"Directory", "Dir.bundle", true},
                    Lookup{"TrailingSeparator", "Dir.bundle/", true},
                    Lookup{"DoubledSeparator", "/Dir.bundle", true},
                    Lookup{"DotSegments", "./Dir.bundle/../Dir.bundle", true},
                    Lookup{"LinkToDirectory", "DirLink", true},
                    Lookup{"Missing", "Missing.bundle", false},
                    Lookup{"File", "file", false},
                    Lookup{"LinkToFile", "FileLink", false},
                    Lookup{"DanglingLink", "Dangling", false}),
    CaseName());

TEST_F(BundleTest, EmptyOrNullPathGivesNoBundle) {
    EXPECT_EQ(bundleWithPath("").get(), nullptr);
    // Sends bundleWithPath: with nil directly, because the helper only takes strings.
    EXPECT_EQ(objc_msgSend<id>(objc_getClass("NSBundle"), sel("bundleWithPath:"), id{nullptr}),
              nullptr);
}

TEST_F(BundleTest, RelativePathKeepsItsDirectoryWhenTheWorkingDirectoryChanges) {
    fs::path dir = makeBundle("Sample.bundle", plist(entry("NSPrincipalClass", "FoundationTestPrincipal")));
    fs::create_symlink(PRINCIPAL_CODE, dir / "Sample");
    fs::path previous = fs::current_path();
    // The bundle is made from a relative path while in temp_, then the working directory moves to
    // / before principalClass first needs the code.
    fs::current_path(temp_.path());
    objc::Strong bundle = bundleWithPath("Sample.bundle");
    fs::current_path("/");

    Class cls = principalClass(bundle);
    // Restored before the checks, so a failing expectation cannot leave later tests running in /.
    fs::current_path(previous);

    EXPECT_EQ(bundlePath(bundle.get()), "Sample.bundle");
    EXPECT_NE(cls, nullptr);
    EXPECT_EQ(cls, objc_getClass("FoundationTestPrincipal"));
}

// --- isLoaded and load

TEST_F(BundleTest, FrameworkThatTheProgramLinksIsLoadedAlready) {
    // This framework is linked into the test program, so load must succeed without writing
    // anything.
    objc::Strong bundle = bundleWithPath(LINKED_FRAMEWORK_DIR);
    ASSERT_NE(bundle.get(), nullptr);
    std::string output = stderrOf([&] {
        EXPECT_TRUE(isLoaded(bundle));
        EXPECT_TRUE(load(bundle));
        EXPECT_NE(principalClass(bundle), nullptr);
        EXPECT_EQ(principalClass(bundle), objc_getClass("FoundationTestLinked"));
    });
    EXPECT_EQ(output, "");
}

TEST_F(BundleTest, LoadedMeansTheSameFileNotTheSameName) {
    fs::path linked = makeBundle("Linked.bundle", plist(entry("CFBundleExecutable", "Code")));
    fs::create_symlink(codeOf(LINKED_FRAMEWORK_DIR, "Linked"), linked / "Code");
    fs::path copied = makeBundle("Copied.bundle", plist(entry("CFBundleExecutable", "Linked")));
    fs::copy_file(codeOf(LINKED_FRAMEWORK_DIR, "Linked"), copied / "Linked");

    // A link to the linked code counts as loaded, while a byte-identical copy does not: being
    // loaded follows the file, not its name or its contents.
    EXPECT_TRUE(isLoaded(bundleWithPath(linked.string())));
    EXPECT_FALSE(isLoaded(bundleWithPath(copied.string())));
}

TEST_F(BundleTest, RunningExecutableIsLoaded) {
    fs::path dir = makeBundle("Program.bundle", plist(entry("CFBundleExecutable", "Program")));
    // /proc/self/exe names the file of the running program.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "Program");
    objc::Strong bundle = bundleWithPath(dir.string());
    std::string output = stderrOf([&] {
        EXPECT_TRUE(isLoaded(bundle));
        EXPECT_TRUE(load(bundle));
    });
    EXPECT_EQ(output, "");
}

// The only test that loads this framework: it must find it not loaded yet.
TEST_F(BundleTest, LoadMapsTheCodeAndRunsItsInitializers) {
    objc::Strong bundle = bundleWithPath(LOADABLE_FRAMEWORK_DIR);
    ASSERT_NE(bundle.get(), nullptr);
    // The class must not exist yet; if it does, some other test has loaded the framework already.
    ASSERT_EQ(objc_getClass("FoundationTestLoadable"), nullptr);
    std::string output = stderrOf([&] {
        EXPECT_FALSE(isLoaded(bundle));
        EXPECT_TRUE(load(bundle));
        EXPECT_TRUE(isLoaded(bundle));
        // A second load succeeds without loading again, and a new bundle for the same directory
        // sees the code as loaded.
        EXPECT_TRUE(load(bundle));
        EXPECT_TRUE(isLoaded(bundleWithPath(LOADABLE_FRAMEWORK_DIR)));
    });
    EXPECT_EQ(output, "");
    EXPECT_NE(objc_getClass("FoundationTestLoadable"), nullptr);
    EXPECT_EQ(principalClass(bundle), objc_getClass("FoundationTestLoadable"));
}

struct BadCode {
    const char* name;
    // The code file's contents, or nothing for no file.
    std::function<std::optional<std::string>()> contents;
};

// Answers the first length bytes of a valid library, for the truncated-file cases.
std::string principalCodePrefix(std::size_t length) {
    return readFile(PRINCIPAL_CODE).substr(0, length);
}

class BadCodeTest : public BundleTest, public testing::WithParamInterface<BadCode> {};

TEST_P(BadCodeTest, LoadFailsWithOneLineNamingTheFile) {
    fs::path dir = makeBundle("Broken.bundle",
                              plist(entry("CFBundleExecutable", "Broken") +
                                    entry("NSPrincipalClass", "FoundationTestPrincipal")));
    // A case answering nothing writes no code file at all.
    if (std::optional<std::string> contents = GetParam().contents()) {
        writeFile(dir / "Broken", *contents);
    }
    objc::Strong bundle = bundleWithPath(dir.string());

    std::string output = stderrOf([&] { EXPECT_FALSE(load(bundle)); });
    EXPECT_EQ(lineCount(output), 1) << output;
    EXPECT_NE(output.find((dir / "Broken").string()), std::string::npos) << output;

    // The failure was reported once; principalClass does not try again.
    output = stderrOf([&] {
        // After a failed load, isLoaded stays false and principalClass answers null without
        // writing again.
        EXPECT_FALSE(isLoaded(bundle));
        EXPECT_EQ(principalClass(bundle), nullptr);
    });
    EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCodeTest,
    testing::Values(
        BadCode{"Text", [] { return std::optional<std::string>("not a library\n"); }},
        BadCode{"Empty", [] { return std::optional<std::string>(""); }},
        BadCode{"TruncatedInItsHeader", [] { return std::optional(principalCodePrefix(40)); }},
        // Past the first page, into the code: glibc alone would map the rest
        // and die touching it.
        BadCode{"TruncatedInItsSegments", [] { return std::optional(principalCodePrefix(4200)); }},
        BadCode{"Missing", [] { return std::optional<std::string>(); }}),
    CaseName());

// --- principalClass

enum class Code { Principal, NotLoadable };

struct PrincipalCase {
    const char* name;
    std::optional<std::string> info;
    Code code;
    const char* expectedClass;  // null for none
    const char* reason;         // in the line written, or null for no line
    bool repeatsTheLine;        // on a second call
};

class PrincipalClassTest : public BundleTest, public testing::WithParamInterface<PrincipalCase> {};

// The second call must answer the same class. Failures in Info.plist or in loading the code are
// reported once. A missing, non-string or unknown NSPrincipalClass is reported on every call.
TEST_P(PrincipalClassTest, AnswersTheNamedClassOrSaysWhyNot) {
    const PrincipalCase& c = GetParam();
    fs::path dir = makeBundle("Sample.bundle", c.info);
    // The code is named "Sample", which matches both CFBundleExecutable and the directory name
    // used when that key is absent.
    if (c.code == Code::Principal) {
        fs::create_symlink(PRINCIPAL_CODE, dir / "Sample");
    } else {
        writeFile(dir / "Sample", "not a library");
    }
    objc::Strong bundle = bundleWithPath(dir.string());

    Class cls = nullptr;
    std::string output = stderrOf([&] { cls = principalClass(bundle); });

    if (c.expectedClass != nullptr) {
        EXPECT_NE(cls, nullptr);
        EXPECT_EQ(cls, objc_getClass(c.expectedClass));
    } else {
        EXPECT_EQ(cls, nullptr);
    }
    if (c.reason != nullptr) {
        EXPECT_EQ(lineCount(output), 1) << output;
        // The line must name the bundle's directory as well as the reason.
        EXPECT_NE(output.find(dir.string()), std::string::npos) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    } else {
        EXPECT_EQ(output, "");
    }

    Class again = nullptr;
    output = stderrOf([&] { again = principalClass(bundle); });
    EXPECT_EQ(again, cls);
    EXPECT_EQ(lineCount(output), c.repeatsTheLine ? 1 : 0) << output;
}

// Built during static initialisation, above the instantiation in the same file, so both are ready
// when the cases are made.
const std::string kExecutable = entry("CFBundleExecutable", "Sample");
const std::string kPrincipal = entry("NSPrincipalClass", "FoundationTestPrincipal");

INSTANTIATE_TEST_SUITE_P(
    Cases, PrincipalClassTest,
    testing::Values(
        PrincipalCase{"KeyPresent", plist(kExecutable + kPrincipal), Code::Principal,
                      "FoundationTestPrincipal", nullptr, false},
        PrincipalCase{"CodeNamedAfterTheDirectory", plist(kPrincipal), Code::Principal,
                      "FoundationTestPrincipal", nullptr, false},
        PrincipalCase{"KeyAbsent", plist(kExecutable), Code::Principal, nullptr,
                      "NSPrincipalClass", true},
        PrincipalCase{"KeyNotAString",
                      plist(kExecutable + "\t<key>NSPrincipalClass</key>\n\t<integer>7</integer>\n"),
                      Code::Principal, nullptr, "NSPrincipalClass", true},
        PrincipalCase{"NamesNoClass",
                      plist(kExecutable + entry("NSPrincipalClass", "FoundationTestNoSuchClass")),
                      Code::Principal, nullptr, "FoundationTestNoSuchClass", true},
        PrincipalCase{"CodeWillNotLoad", plist(kExecutable + kPrincipal), Code::NotLoadable,
                      nullptr, "Sample.bundle/Sample", false},
        PrincipalCase{"MalformedInfo",
                      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "\t<key>NSPrincipalClass</key>\n\t<string>FoundationTestPrincipal\n",
                      Code::Principal, nullptr, "Info.plist", false},
        PrincipalCase{"InfoNotXml", "NSPrincipalClass = FoundationTestPrincipal;\n",
                      Code::Principal, nullptr, "Info.plist", false},
        PrincipalCase{"InfoNotADictionary",
                      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<array>\n"
                      "\t<string>FoundationTestPrincipal</string>\n</array>\n</plist>\n",
                      Code::Principal, nullptr, "Info.plist", false},
        PrincipalCase{"InfoMissing", std::nullopt, Code::Principal, nullptr, "Info.plist", false}),
    CaseName());

TEST_F(BundleTest, ReadsItsInfoPlistOnceAndOnlyWhenFirstNeeded) {
    // The bundle starts with no Info.plist at all.
    fs::path dir = makeBundle("Sample.bundle", std::nullopt);
    fs::create_symlink(PRINCIPAL_CODE, dir / "Sample");

    objc::Strong bundle;
    // Making the bundle writes nothing, so the Info.plist is not read at that point.
    std::string output = stderrOf([&] { bundle = bundleWithPath(dir.string()); });
    EXPECT_EQ(output, "");

    output = stderrOf([&] {
        isLoaded(bundle);
        isLoaded(bundle);
        EXPECT_EQ(principalClass(bundle), nullptr);
    });
    EXPECT_EQ(lineCount(output), 1) << output;
    EXPECT_NE(output.find((dir / "Info.plist").string()), std::string::npos) << output;

    // Writing a valid Info.plist later does not change the answer of the same bundle object, which
    // keeps its first reading. A new bundle for the directory reads the new file.
    writeFile(dir / "Info.plist", plist(kPrincipal));
    output = stderrOf([&] { EXPECT_EQ(principalClass(bundle), nullptr); });
    EXPECT_EQ(output, "");
    Class cls = principalClass(bundleWithPath(dir.string()));
    EXPECT_NE(cls, nullptr);
    EXPECT_EQ(cls, objc_getClass("FoundationTestPrincipal"));
}

}  // namespace
}  // namespace foundation_test
