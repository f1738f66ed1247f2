// The launcher run as a process in app bundles broken in one way each: how
// the process ends and what it says, and never a word on standard output.
#include "AppBundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

enum class Ending {
    NoEngine,       // main says where it looked and returns 1
    LoaderRefuses,  // the system loader will not start the process: exit 127
    Aborts,         // an exception leaves main: std::terminate, SIGABRT
    LoaderCrashes,  // the system loader dies before main, by SIGBUS
};

struct Case {
    const char* name;
    const char* behaviour;  // the test engine whose code the bundle holds
    std::function<void(const AppBundle&, RunOptions&)> breakBundle;
    Ending ending;
    // NoEngine: the file that the bundle services' line names, relative to
    // the framework folder ("" for the folder itself), or null when they
    // have nothing to say. Otherwise unused.
    const char* names;
    // What the first line on standard error holds besides (for Aborts, what
    // standard error holds). The system loader's line names the library, as
    // "EngineFramework" or by its path.
    const char* says;
};

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void writeInfoPlist(const AppBundle& app, const std::string& principalClass,
                    const std::string& executable = "EngineFramework") {
    write(app.framework() / "Info.plist", infoPlist(principalClass, executable));
}

fs::path codeFile(const AppBundle& app) { return app.framework() / "EngineFramework"; }

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

long lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Only the rows where main returns run under LAUNCHER_TEST_WRAPPER: a leak
// checker has nothing to judge in a process that the system loader refused
// or that a signal ended.
const Case cases[] = {
    // The stand-in libraries live in Frameworks too: without a path to them
    // the loader names whichever it misses first. They are kept reachable
    // elsewhere, so that the row shows what the missing framework does.
    {"no Frameworks folder", "Normal",
     [](const AppBundle& app, RunOptions& options) {
         const fs::path elsewhere = app.path().parent_path() / "libraries";
         fs::rename(app.frameworks(), elsewhere);
         options.environment.push_back("LD_LIBRARY_PATH=" + elsewhere.string());
     },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"no EngineFramework.framework in Frameworks", "Normal",
     [](const AppBundle& app, RunOptions&) { fs::remove_all(app.framework()); },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"the framework path is a plain file", "Normal",
     [](const AppBundle& app, RunOptions&) {
         fs::remove_all(app.framework());
         write(app.framework(), "not a folder");
     },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"a dangling symlink in place of the framework", "Normal",
     [](const AppBundle& app, RunOptions&) {
         fs::remove_all(app.framework());
         fs::create_directory_symlink(app.path() / "Gone.framework", app.framework());
     },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"an empty framework folder", "Normal",
     [](const AppBundle& app, RunOptions&) {
         fs::remove_all(app.framework());
         fs::create_directory(app.framework());
     },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"the code file missing", "Normal",
     [](const AppBundle& app, RunOptions&) { fs::remove(codeFile(app)); },
     Ending::LoaderRefuses, nullptr, "EngineFramework: cannot open shared object file"},
    {"the code file a folder", "Normal",
     [](const AppBundle& app, RunOptions&) {
         fs::remove(codeFile(app));
         fs::create_directory(codeFile(app));
     },
     Ending::LoaderRefuses, nullptr, "/EngineFramework: cannot read file data"},
    {"the code file not an ELF object", "Normal",
     [](const AppBundle& app, RunOptions&) {
         write(codeFile(app), std::string(4096, '#') + " a text file in place of the code\n");
     },
     Ending::LoaderRefuses, nullptr, "/EngineFramework: invalid ELF header"},
    {"the code file cut short inside its headers", "Normal",
     [](const AppBundle& app, RunOptions&) { fs::resize_file(codeFile(app), 64); },
     Ending::LoaderRefuses, nullptr, "/EngineFramework: cannot read file data"},
    // Past the headers, inside the first segment: the system loader maps
    // segments without checking that the file holds them, and touches a page
    // past its end while it links the library, before any code of ours runs.
    // As long as the executable links the framework nothing here can turn
    // this into a refusal; NSBundle's own load checks it (the last NoEngine
    // row).
    {"the code file cut short inside its segments", "Normal",
     [](const AppBundle& app, RunOptions&) { fs::resize_file(codeFile(app), 4096); },
     Ending::LoaderCrashes, nullptr, ""},

    {"Info.plist missing", "Normal",
     [](const AppBundle& app, RunOptions&) { fs::remove(app.framework() / "Info.plist"); },
     Ending::NoEngine, "Info.plist", "No such file or directory"},
    {"Info.plist malformed", "Normal",
     [](const AppBundle& app, RunOptions&) {
         const std::string whole = infoPlist(testEngineClass("Normal"));
         write(app.framework() / "Info.plist", whole.substr(0, whole.size() / 2));
     },
     Ending::NoEngine, "Info.plist", "not an XML property list"},
    {"Info.plist empty", "Normal",
     [](const AppBundle& app, RunOptions&) { write(app.framework() / "Info.plist", ""); },
     Ending::NoEngine, "Info.plist", "not an XML property list"},
    {"Info.plist holding an array", "Normal",
     [](const AppBundle& app, RunOptions&) {
         write(app.framework() / "Info.plist",
               "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array/></plist>\n");
     },
     Ending::NoEngine, "Info.plist", "does not hold a dictionary"},
    {"Info.plist without NSPrincipalClass", "Normal",
     [](const AppBundle& app, RunOptions&) {
         write(app.framework() / "Info.plist",
               "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>EngineFramework</string>"
               "</dict></plist>\n");
     },
     Ending::NoEngine, "", "NSPrincipalClass"},
    {"Info.plist naming a class the code does not define", "Normal",
     [](const AppBundle& app, RunOptions&) { writeInfoPlist(app, "NoSuchClass"); },
     Ending::NoEngine, "", "NSPrincipalClass NoSuchClass"},
    // The linked code is intact, but the Info.plist names another code file:
    // the bundle services load that one themselves.
    {"Info.plist naming a code file that is missing", "Normal",
     [](const AppBundle& app, RunOptions&) {
         writeInfoPlist(app, testEngineClass("Normal"), "Missing");
     },
     Ending::NoEngine, "Missing", "cannot open shared object file"},
    {"Info.plist naming a code file cut short inside its segments", "Normal",
     [](const AppBundle& app, RunOptions&) {
         fs::copy_file(codeFile(app), app.framework() / "Cut");
         fs::resize_file(app.framework() / "Cut", 4096);
         writeInfoPlist(app, testEngineClass("Normal"), "Cut");
     },
     Ending::NoEngine, "Cut", "ends before the segments it maps"},

    {"getInstance answering null", "NullInstance", [](const AppBundle&, RunOptions&) {},
     Ending::NoEngine, nullptr, ""},
    {"a principal class that does not answer getInstance", "NoGetInstance",
     [](const AppBundle&, RunOptions&) {}, Ending::Aborts, nullptr,
     "+[TestEngineNoGetInstance getInstance]: unrecognized selector sent to class"},
};

TEST(BrokenBundleTest, EndsAsExpectedAndSaysWhy) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AppBundle app(dir.path(), testEngine(c.behaviour), testEngineClass(c.behaviour));
        RunOptions options{.wrapped = c.ending == Ending::NoEngine};
        c.breakBundle(app, options);

        ProcessResult result = app.run(options);

        EXPECT_EQ(result.out, "");
        const std::string said = firstLine(result.err);
        // std::terminate says what it caught first, then the message.
        const std::string& saying = c.ending == Ending::Aborts ? result.err : said;
        EXPECT_NE(saying.find(c.says), std::string::npos) << result.err;
        switch (c.ending) {
        case Ending::NoEngine: {
            EXPECT_EQ(result.exitCode, 1) << result.err;
            const std::string launcherLine = "App: no engine instance could be had from the engine framework at " +
                                             app.framework().string() + "\n";
            if (c.names == nullptr) {
                EXPECT_EQ(result.err, launcherLine);
                break;
            }
            const fs::path named = *c.names == '\0' ? app.framework() : app.framework() / c.names;
            EXPECT_TRUE(said.starts_with("App: ")) << result.err;
            EXPECT_NE(said.find(named.string()), std::string::npos) << result.err;
            EXPECT_EQ(result.err, said + launcherLine);
            break;
        }
        case Ending::LoaderRefuses:
            EXPECT_EQ(result.exitCode, 127) << result.err;
            EXPECT_EQ(result.signal, 0);
            EXPECT_NE(said.find("error while loading shared libraries"), std::string::npos) << result.err;
            EXPECT_EQ(lineCount(result.err), 1) << result.err;
            break;
        case Ending::Aborts:
            EXPECT_EQ(result.signal, SIGABRT) << result.err;
            break;
        case Ending::LoaderCrashes:
            EXPECT_EQ(result.signal, SIGBUS) << result.err;
            EXPECT_EQ(result.err, "");
            break;
        }
    }
}

}  // namespace
