// The engine framework loader, run inside the test process against app
// bundles made for the tests, with the runtime's operations traced.
#include "InProcess.h"
#include "Trace.h"
#include "loadEngineFramework.h"

#include <executable_header.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The label of the object that the first "take" after `line` took.
std::string takenAfter(const Trace& trace, const std::string& line) {
    const auto& lines = trace.lines();
    auto at = std::find(lines.begin(), lines.end(), line);
    at = std::find_if(at, lines.end(), [](const std::string& l) { return l.starts_with("take "); });
    // Five characters drop the "take " prefix, so "take NSBundle#1" yields "NSBundle#1".
    return at == lines.end() ? "<none>" : at->substr(5);
}

// Asked fresh on each call, so the main bundle's retain count can be read before and after a load.
id mainBundle() { return objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("mainBundle")); }

// Runs the loader in a pool of its own, as main does, and keeps the engine.
class LoaderTest : public testing::Test {
protected:
    void load() {
        // Read before the pool is pushed and the trace starts, so expectTemporariesReleased
        // compares against a count that holds nothing of the loader's.
        mainBundleReferences = objc_retainCount(mainBundle());
        void* pool = objc_autoreleasePoolPush();
        trace.start();
        try {
            // The engine keeps the returned object. FindsLoadsAndStartsTheEngineInOrder expects a
            // retain count of 1 afterwards and no autorelease, so no reference is added here.
            engine = objc::Strong::received(loadEngineFramework());
        } catch (...) {
            // Stopping the trace and popping the pool before rethrowing leaves the pool depth as
            // it was for the next case, and lets the caller check the exception's message.
            trace.stop();
            objc_autoreleasePoolPop(pool);
            throw;
        }
        // The trace stops before the pool is popped, so an object that only the pop would free has
        // no destroy line, and expectTemporariesReleased fails for it.
        trace.stop();
        objc_autoreleasePoolPop(pool);
    }

    // The bundle path, the framework path and the framework bundle are gone,
    // and the main bundle holds no reference more than before.
    void expectTemporariesReleased() {
        // Labels are found from the trace rather than fixed. The bundle path is whatever was taken
        // right after NSBundle#1 was asked for it, and the framework path whatever was taken after
        // the append.
        const std::string bundlePath = takenAfter(trace, "send NSBundle#1 bundlePath");
        const std::string frameworkPath = takenAfter(trace, "send " + bundlePath + " stringByAppendingString:");
        // Each temporary must be destroyed exactly once while the trace ran, not merely released.
        for (const std::string& temporary : {bundlePath, frameworkPath}) {
            EXPECT_EQ(trace.count("destroy " + temporary), 1u) << temporary << "\n" << trace.text();
        }
        // NSBundle#2 is checked only when it was taken; a bundleWithPath: that answered nil took
        // none.
        if (trace.count("take NSBundle#2") == 1) {
            EXPECT_EQ(trace.count("destroy NSBundle#2"), 1u) << trace.text();
        }
        // Back to the count read at the start of load, so the loader keeps no extra reference to
        // the main bundle.
        EXPECT_EQ(objc_retainCount(mainBundle()), mainBundleReferences);
    }

    Trace trace;
    // Reset between loads so each load's engine is the only one alive and its labels restart at
    // #1.
    objc::Strong engine;
    std::uintptr_t mainBundleReferences = 0;
};

TEST_F(LoaderTest, FindsLoadsAndStartsTheEngineInOrder) {
    const AppBundle& app = sharedAppBundle("Normal");
    MainBundlePath fake(app.path());
    // With isLoaded answering false, the loader must send load itself, so that step shows in the
    // expected order.
    BundlesAnswerIsLoaded notYet(false);
    load();

    ASSERT_TRUE(engine);
    EXPECT_STREQ(class_getName(object_getClass(engine.get())), "TestEngineNormal");
    // Reading the labels from the trace keeps the order check below independent of how string
    // objects are numbered.
    const std::string bundlePath = takenAfter(trace, "send NSBundle#1 bundlePath");
    const std::string frameworkPath = takenAfter(trace, "send " + bundlePath + " stringByAppendingString:");
    EXPECT_TRUE(trace.hasInOrder({
        "send +NSBundle mainBundle", "take NSBundle#1",
        "send NSBundle#1 bundlePath", "take " + bundlePath,
        "release NSBundle#1",
        "send " + bundlePath + " stringByAppendingString:", "take " + frameworkPath,
        "release " + bundlePath,
        "send +NSBundle bundleWithPath:", "take NSBundle#2",
        "send NSBundle#2 isLoaded",
        "send NSBundle#2 load",
        "send NSBundle#2 principalClass",
        "send +TestEngineNormal getInstance", "take TestEngineNormal#1",
        "send TestEngineNormal#1 appController",
        "send TestEngineNormal#1 setExecuteHeader:",
        "release NSBundle#2",
        "release " + frameworkPath,
        "give TestEngineNormal#1",
        "take TestEngineNormal#1",
    })) << trace.text();
    // The engine passed straight to its taker: no pool held it, no extra
    // reference was made.
    EXPECT_EQ(trace.count("autorelease TestEngineNormal#1"), 0u) << trace.text();
    // A count of 1 means `engine` is its only holder after the pool is gone.
    EXPECT_EQ(objc_retainCount(engine.get()), 1u);
    expectTemporariesReleased();
}

TEST_F(LoaderTest, LoadsTheCodeOnlyWhenItIsNotLoadedYet) {
    const AppBundle& app = sharedAppBundle("Normal");
    MainBundlePath fake(app.path());
    // The true round is first, so the code is already in the process when the false round asks the
    // loader to send load.
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "already loaded" : "not loaded");
        BundlesAnswerIsLoaded answer(loaded);
        load();
        EXPECT_TRUE(engine);
        EXPECT_EQ(trace.count("send NSBundle#2 load"), loaded ? 0u : 1u) << trace.text();
        EXPECT_EQ(trace.count("send NSBundle#2 principalClass"), 1u) << trace.text();
        // Resetting the trace and the engine makes the second round count only its own lines, and
        // NSBundle#2 names the same step again.
        trace = Trace();
        engine.reset();
    }
}

const void* headerReceived = nullptr;
int headersReceived = 0;
void (*realSetExecuteHeader)(id, SEL, const void*) = nullptr;

// Records the pointer and the call count, then calls the real method so the engine still gets its
// header.
void recordHeader(id self, SEL sel, const void* header) {
    headerReceived = header;
    ++headersReceived;
    realSetExecuteHeader(self, sel, header);
}

TEST_F(LoaderTest, HandsTheExecutableHeaderOnlyToAnEngineWithoutAppController) {
    for (const char* behaviour : {"Normal", "WithAppController"}) {
        SCOPED_TRACE(behaviour);
        const std::string engineClass = testEngineClass(behaviour);
        const AppBundle& app = sharedAppBundle(behaviour);
        MainBundlePath fake(app.path());
        // The class exists only once the code is loaded, and objc_getClass below needs it.
        load();  // loads the code, and with it the class
        ASSERT_TRUE(engine);
        engine.reset();
        trace = Trace();

        headersReceived = 0;
        // class_replaceMethod answers the previous implementation, which is kept both to call
        // through and to put back.
        realSetExecuteHeader = class_replaceMethod(objc_getClass(engineClass.c_str()),
                                                   sel_registerName("setExecuteHeader:"), recordHeader);
        load();
        // Put back before any ASSERT, since a failing ASSERT returns from the test and would leave
        // the hook on the shared class.
        class_replaceMethod(objc_getClass(engineClass.c_str()), sel_registerName("setExecuteHeader:"),
                            realSetExecuteHeader);
        ASSERT_TRUE(engine);
        const std::string instance = engineClass + "#1";
        if (std::string(behaviour) == "Normal") {
            EXPECT_EQ(headersReceived, 1);
            // The loader hands over the executable's own Mach-O header, not one from the
            // framework.
            EXPECT_EQ(headerReceived, &__mh_execute_header);
        } else {
            // An engine with an app controller gets no header at all.
            EXPECT_EQ(headersReceived, 0);
            // The app controller was taken and let go at once.
            const std::string controller = takenAfter(trace, "send " + instance + " appController");
            EXPECT_TRUE(trace.hasInOrder({"take " + controller, "release " + controller,
                                          "release NSBundle#2"})) << trace.text();
        }
        expectTemporariesReleased();
        engine.reset();
        trace = Trace();
    }
}

// Saved by the swap at 387 and used both to call through and to restore.
id (*realBundleWithPath)(id, SEL, id) = nullptr;
std::string pathAsked;

id recordBundleWithPath(id self, SEL sel, id path) {
    pathAsked = textOf(path);
    return realBundleWithPath(self, sel, path);
}

TEST_F(LoaderTest, AppendsTheSuffixToTheBundlePathAsItStands) {
    const AppBundle& app = sharedAppBundle("Normal");
    MainBundlePath fake(app.path().string() + "/");
    // bundleWithPath: is a class method, so it is replaced on NSBundle's metaclass.
    Class meta = object_getClass(objc_getClass("NSBundle"));
    realBundleWithPath = class_replaceMethod(meta, sel_registerName("bundleWithPath:"), recordBundleWithPath);
    load();
    class_replaceMethod(meta, sel_registerName("bundleWithPath:"), realBundleWithPath);
    // The suffix "/Frameworks/EngineFramework.framework" is appended with no separator check, so a
    // path ending in "/" gives "//Frameworks".
    EXPECT_EQ(pathAsked, app.path().string() + "//Frameworks/EngineFramework.framework");
    EXPECT_TRUE(engine) << "the system's path lookup takes the doubled separator";
}

TEST_F(LoaderTest, AnswersNullAndReleasesEverythingWhenAStepAnswersNull) {
    TempDir empty;
    // A framework whose Info.plist names a class that its (already loaded)
    // code does not define.
    TempDir unnamed;
    const AppBundle& normal = sharedAppBundle("Normal");
    {
        // Loads the Normal code first. The framework built below links that same code file, so its
        // principal class lookup finds code without the class NoSuchClass.
        MainBundlePath loadNormalCode(normal.path());
        load();
        engine.reset();
    }
    const fs::path framework = unnamed.path() / "App.app" / "Frameworks" / "EngineFramework.framework";
    fs::create_directories(framework);
    // A symlink rather than a copy, so the path resolves to code the process already holds.
    fs::create_symlink(normal.framework() / "EngineFramework", framework / "EngineFramework");
    std::ofstream(framework / "Info.plist") << infoPlist("NoSuchClass");

    struct Case {
        const char* name;
        fs::path mainBundle;
    } cases[] = {
        {"no bundle at the path", empty.path()},
        {"no principal class", unnamed.path() / "App.app"},
        {"getInstance answers null", sharedAppBundle("NullInstance").path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace = Trace();
        MainBundlePath fake(c.mainBundle);
        // The bundle services may write to standard error on these failures; capturing it keeps
        // the test output quiet, and the text is not checked here.
        testing::internal::CaptureStderr();
        load();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(engine);
        // Either bundleWithPath: or principalClass answers nil and the chain continues on nil, or
        // getInstance answers nil and the later messages go to nil; every step must still run.
        EXPECT_TRUE(trace.hasInOrder({"send +NSBundle bundleWithPath:", "send nil getInstance"}) ||
                    trace.hasInOrder({"send +TestEngineNullInstance getInstance", "send nil appController",
                                      "send nil setExecuteHeader:"}))
            << trace.text();
        expectTemporariesReleased();
    }
}

TEST_F(LoaderTest, ReleasesWhatItHoldsWhenAnExceptionPassesThrough) {
    struct Case {
        const char* behaviour;
        const char* failingSelector;
        const char* message;
        std::vector<std::string> releasedInOrder;  // after the failing message
    } cases[] = {
        {"ThrowsInGetInstance", "getInstance", "TestEngineThrowsInGetInstance getInstance failed on purpose",
         {"release NSBundle#2", "release <framework path>"}},
        {"ThrowsInSetExecuteHeader", "setExecuteHeader:",
         "TestEngineThrowsInSetExecuteHeader setExecuteHeader: failed on purpose",
         {"release TestEngineThrowsInSetExecuteHeader#1", "release NSBundle#2", "release <framework path>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        trace = Trace();
        MainBundlePath fake(sharedAppBundle(c.behaviour).path());
        try {
            load();
            ADD_FAILURE() << "the exception was lost";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_FALSE(engine);
        const std::string bundlePath = takenAfter(trace, "send NSBundle#1 bundlePath");
        const std::string frameworkPath = takenAfter(trace, "send " + bundlePath + " stringByAppendingString:");
        const auto& lines = trace.lines();
        // Finds the send of the selector that throws. Only releases from there on are compared,
        // since earlier ones belong to the normal path.
        auto failing = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("send ") && line.ends_with(std::string(" ") + c.failingSelector);
        });
        std::vector<std::string> after;
        for (auto line = failing; line != lines.end(); ++line) {
            // Releases that the bundle services make of their own, while
            // the bundle is destroyed, are not the loader's.
            const std::string instance = testEngineClass(c.behaviour) + "#1";
            // The framework path's label differs between cases, so it is replaced by a fixed
            // placeholder before comparing.
            if (*line == "release " + frameworkPath) {
                after.push_back("release <framework path>");
            } else if (*line == "release NSBundle#2" || *line == "release " + instance) {
                after.push_back(*line);
            }
        }
        EXPECT_EQ(after, c.releasedInOrder) << trace.text();
        expectTemporariesReleased();
    }
}

}  // namespace
