// Every object answer below is taken on receipt (objc::Strong::received) and
// released when its holder goes out of scope, in the reverse order of
// declaration; the same releases run while an exception unwinds through.
#include "loadEngineFramework.h"

#include <Foundation/Foundation.h>
#include <executable_header.h>

using objc::Strong;

namespace {

Strong mainBundlePath() {
    Strong mainBundle = Strong::received(
        objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("mainBundle")));
    return Strong::received(objc_msgSend<id>(mainBundle.get(), sel_registerName("bundlePath")));
}   // the main bundle goes once its path is held

Strong engineFrameworkPath() {
    Strong bundlePath = mainBundlePath();
    // Appended as it stands: a bundle path that ends in a separator gives two
    // in a row, and the bundle services see exactly that.
    id suffix = NSConstantString(EngineFrameworkPathSuffix);
    return Strong::received(
        objc_msgSend<id>(bundlePath.get(), sel_registerName("stringByAppendingString:"), suffix));
}   // the bundle path goes once the framework path is held

// The executable links the framework, so the system loader has usually mapped
// it already; the bundle is asked rather than assumed.
void loadUnlessLoaded(id framework) {
    if (!objc_msgSend<bool>(framework, sel_registerName("isLoaded"))) {
        // Whether loading worked shows in the principal class, asked next.
        objc_msgSend<bool>(framework, sel_registerName("load"));
    }
}

// An engine that already has an app controller is past the point where the
// header can matter to it.
void handOverExecutableHeaderIfNoAppController(id engine) {
    bool hasAppController;
    {
        Strong appController =
            Strong::received(objc_msgSend<id>(engine, sel_registerName("appController")));
        hasAppController = static_cast<bool>(appController);
    }
    if (!hasAppController) {
        const void* header = &__mh_execute_header;
        objc_msgSend<void>(engine, sel_registerName("setExecuteHeader:"), header);
    }
}

Strong engineInstance() {
    Strong frameworkPath = engineFrameworkPath();
    Strong framework = Strong::received(objc_msgSend<id>(
        objc_getClass("NSBundle"), sel_registerName("bundleWithPath:"), frameworkPath.get()));
    loadUnlessLoaded(framework.get());
    Class principalClass = objc_msgSend<Class>(framework.get(), sel_registerName("principalClass"));
    Strong engine =
        Strong::received(objc_msgSend<id>(principalClass, sel_registerName("getInstance")));
    handOverExecutableHeaderIfNoAppController(engine.get());
    return engine;
}   // the framework bundle goes, then the framework path

}  // namespace

id loadEngineFramework() {
    Strong engine = engineInstance();
    return objc_autoreleaseReturnValue(engine.disown());
}
