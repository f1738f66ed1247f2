// The process entry, compiled under the name launcherMain and run inside the
// test process against app bundles made for the tests.
#include "InProcess.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <stdexcept>

// The launcher's main, built under this name so the test process can call it directly.
int launcherMain(int argc, char* argv[]);

namespace {

// -1 and null mean the engine's application main was never called.
int argcReceived = -1;
char** argvReceived = nullptr;
void (*realApplicationMain)(id, SEL, int, char**) = nullptr;

// Records what it was given and then runs the real method, so the engine behaves as it would
// unhooked.
void recordApplicationMain(id self, SEL sel, int argc, char** argv) {
    argcReceived = argc;
    argvReceived = argv;
    realApplicationMain(self, sel, argc, argv);
}

// Puts the engine's application main back when the test ends.
class RecordedApplicationMain {
public:
    explicit RecordedApplicationMain(const std::string& engineClass) : cls_(objc_getClass(engineClass.c_str())) {
        argcReceived = -1;
        argvReceived = nullptr;
        realApplicationMain = class_replaceMethod(cls_, selector(), recordApplicationMain);
    }
    // Restored in the destructor so the hook is removed even when an ASSERT leaves the test early.
    ~RecordedApplicationMain() { class_replaceMethod(cls_, selector(), realApplicationMain); }

private:
    static SEL selector() { return sel_registerName("runUIApplicationMainWithArgc:argv:"); }
    Class cls_;
};

// Makes sure the engine's code, and so its class, is loaded.
void loadEngineCode(const std::string& behaviour) {
    void* pool = objc_autoreleasePoolPush();
    id path = objc_msgSend<id>(objc_getClass("NSString"), sel_registerName("stringWithUTF8String:"),
                               sharedAppBundle(behaviour).framework().c_str());
    id framework = objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("bundleWithPath:"), path);
    objc_msgSend<Class>(framework, sel_registerName("principalClass"));
    // Popping frees the temporary path and bundle before the test's trace starts.
    objc_autoreleasePoolPop(pool);
}

// Writable arrays, because argv is char** and a string literal cannot be one. The list holds an
// unknown option and an empty argument, and argc 3 leaves out the closing nullptr.
char program[] = "App";
char unknown[] = "--an-option-nobody-knows";
char empty[] = "";
char* arguments[] = {program, unknown, empty, nullptr};

TEST(MainTest, HandsOverTheSameArgumentsAndReleasesTheEngineBeforePoppingThePool) {
    loadEngineCode("Normal");
    MainBundlePath fake(sharedAppBundle("Normal").path());
    RecordedApplicationMain recorded(testEngineClass("Normal"));
    // The depth before main runs; main must pop exactly the pool it pushed.
    const std::size_t depth = objc_autoreleasePoolDepth();
    Trace trace;
    trace.start();
    testing::internal::CaptureStdout();
    int status = launcherMain(3, arguments);
    testing::internal::GetCapturedStdout();
    trace.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(argcReceived, 3);
    // Compared as pointers: the engine must receive main's own vector, not a rebuilt one.
    EXPECT_EQ(argvReceived, arguments) << "the very vector main received";
    EXPECT_EQ(objc_autoreleasePoolDepth(), depth);
    EXPECT_TRUE(trace.hasInOrder({"push", "give TestEngineNormal#1", "take TestEngineNormal#1",
                                  "send TestEngineNormal#1 runUIApplicationMainWithArgc:argv:",
                                  "release TestEngineNormal#1", "destroy TestEngineNormal#1", "pop"}))
        << trace.text();
    // One push means the loader works inside main's pool rather than a pool of its own.
    EXPECT_EQ(trace.count("push"), 1u) << trace.text();
}

TEST(MainTest, WithoutAnEngineRunsNothingSaysWhereItLookedAndFails) {
    loadEngineCode("NullInstance");
    const AppBundle& app = sharedAppBundle("NullInstance");
    MainBundlePath fake(app.path());
    const std::size_t depth = objc_autoreleasePoolDepth();
    Trace trace;
    trace.start();
    testing::internal::CaptureStderr();
    int status = launcherMain(3, arguments);
    std::string err = testing::internal::GetCapturedStderr();
    trace.stop();

    EXPECT_EQ(status, 1);
    // The prefix is the test program's name, not argv[0] ("App"), so the message does not take it
    // from the arguments main was given.
    EXPECT_EQ(err, "launcher_inprocess_tests: no engine instance could be had from the engine framework at " +
                       app.framework().string() + "\n");
    EXPECT_EQ(objc_autoreleasePoolDepth(), depth);
    // With a nil engine the application-main message goes to nil, which does nothing, and the pool
    // is still popped.
    EXPECT_TRUE(trace.hasInOrder({"push", "send nil runUIApplicationMainWithArgc:argv:", "pop"})) << trace.text();
}

TEST(MainTest, AnExceptionLeavesWithTheEngineReleasedAndThePoolPushed) {
    struct Case {
        const char* behaviour;
        const char* message;
        bool engineWasHeld;
    } cases[] = {
        {"ThrowsInApplicationMain",
         "TestEngineThrowsInApplicationMain runUIApplicationMainWithArgc:argv: failed on purpose", true},
        {"ThrowsInGetInstance", "TestEngineThrowsInGetInstance getInstance failed on purpose", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        loadEngineCode(c.behaviour);
        MainBundlePath fake(sharedAppBundle(c.behaviour).path());
        // Popping this pool afterwards also pops the one main leaves pushed.
        void* outer = objc_autoreleasePoolPush();
        // Taken after the outer push, so the extra level that main leaves behind shows as depth +
        // 1.
        const std::size_t depth = objc_autoreleasePoolDepth();
        Trace trace;
        trace.start();
        try {
            launcherMain(3, arguments);
            ADD_FAILURE() << "the exception was lost";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        trace.stop();
        EXPECT_EQ(objc_autoreleasePoolDepth(), depth + 1) << "main's pool stays pushed";
        EXPECT_EQ(trace.count("pop"), 0u) << trace.text();
        const std::string engine = testEngineClass(c.behaviour) + "#1";
        if (c.engineWasHeld) {
            EXPECT_TRUE(trace.hasInOrder({"send " + engine + " runUIApplicationMainWithArgc:argv:",
                                          "release " + engine, "destroy " + engine}))
                << trace.text();
        } else {
            // getInstance threw, so no engine was ever taken and there is nothing for main to
            // release.
            EXPECT_EQ(trace.count("take " + engine), 0u) << trace.text();
        }
        // Pops main's leftover pool along with the outer one, so the next case starts at the
        // original depth.
        objc_autoreleasePoolPop(outer);
    }
}

}  // namespace
