/*
 * Helps tests that run the launcher inside the test process. It keeps a per-behaviour cache of app
 * bundles, and two scopes that replace NSBundle's bundlePath and isLoaded through
 * class_replaceMethod, putting the saved implementation back in their destructors. The
 * replacements read file-scope variables that the constructors set, so they always answer with the
 * values of the most recently constructed scope of each kind.
 */
#include "InProcess.h"

#include <map>
#include <memory>

namespace fs = std::filesystem;

// The static map keeps each TempDir and bundle alive until the process exits. operator[]
// default-constructs an entry, making its directory on first lookup, and the bundle is built only
// while app is still empty.
const AppBundle& sharedAppBundle(const std::string& behaviour) {
    struct Made {
        TempDir dir;
        std::unique_ptr<AppBundle> app;
    };
    static std::map<std::string, Made> made;
    Made& entry = made[behaviour];
    if (!entry.app) {
        entry.app = std::make_unique<AppBundle>(entry.dir.path(), testEngine(behaviour),
                                                testEngineClass(behaviour));
    }
    return *entry.app;
}

std::string textOf(id string) {
    const char* text = objc_msgSend<const char*>(string, sel_registerName("UTF8String"));
    // A null answer from UTF8String becomes an empty string.
    return text != nullptr ? text : "";
}

namespace {

std::string fakePath;
id theMainBundle = nullptr;
id (*realBundlePath)(id, SEL) = nullptr;

// The replacement covers every NSBundle, so bundles other than the main one are forwarded to the
// saved implementation.
id fakeBundlePath(id self, SEL sel) {
    if (self != theMainBundle) {
        return realBundlePath(self, sel);
    }
    // Each call makes a new autoreleased string.
    return objc_msgSend<id>(objc_getClass("NSString"), sel_registerName("stringWithUTF8String:"),
                            fakePath.c_str());
}

bool isLoadedAnswer = false;
bool (*realIsLoaded)(id, SEL) = nullptr;

// The receiver is ignored, so every bundle gives the same answer.
bool fixedIsLoaded(id, SEL) { return isLoadedAnswer; }

}  // namespace

MainBundlePath::MainBundlePath(std::string path) {
    fakePath = std::move(path);
    // The main bundle is fetched once here, and fakeBundlePath compares receivers against it by
    // identity.
    theMainBundle = objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("mainBundle"));
    realBundlePath = class_replaceMethod(objc_getClass("NSBundle"), sel_registerName("bundlePath"),
                                         fakeBundlePath);
}

MainBundlePath::~MainBundlePath() {
    // Restoring installs the implementation saved by the constructor.
    class_replaceMethod(objc_getClass("NSBundle"), sel_registerName("bundlePath"), realBundlePath);
}

BundlesAnswerIsLoaded::BundlesAnswerIsLoaded(bool loaded) {
    isLoadedAnswer = loaded;
    realIsLoaded = class_replaceMethod(objc_getClass("NSBundle"), sel_registerName("isLoaded"),
                                       fixedIsLoaded);
}

BundlesAnswerIsLoaded::~BundlesAnswerIsLoaded() {
    class_replaceMethod(objc_getClass("NSBundle"), sel_registerName("isLoaded"), realIsLoaded);
}
