// The process entry: starts the engine framework inside one autorelease pool
// and hands it the process's arguments and the main thread.
#include "loadEngineFramework.h"

#include <Foundation/Foundation.h>

using objc::Strong;

namespace {

// Said once, when there is no engine to run: where the engine was looked for.
// The bundle services have already said why, where they knew.
void reportNoEngine() {
    Strong mainBundle = Strong::received(
        objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("mainBundle")));
    Strong bundlePath =
        Strong::received(objc_msgSend<id>(mainBundle.get(), sel_registerName("bundlePath")));
    const char* path = objc_msgSend<const char*>(bundlePath.get(), sel_registerName("UTF8String"));
    NSLog("no engine instance could be had from the engine framework at %s%s",
          path != nullptr ? path : "<unknown app bundle>", EngineFrameworkPathSuffix);
}

}  // namespace

int main(int argc, char* argv[]) {
    void* pool = objc_autoreleasePoolPush();
    bool hadEngine;
    {
        Strong engine = Strong::received(loadEngineFramework());
        hadEngine = static_cast<bool>(engine);
        // The arguments go on as the process received them, neither read nor
        // copied. From here the engine owns the main thread; it may never
        // come back.
        objc_msgSend<void>(engine.get(), sel_registerName("runUIApplicationMainWithArgc:argv:"),
                           argc, argv);
    }   // the engine goes while the pool is still pushed
    if (!hadEngine) {
        reportNoEngine();
    }
    objc_autoreleasePoolPop(pool);
    return hadEngine ? 0 : 1;
}
