// The launch benchmark's baseline: the least a process can do to run the
// engine. It links what the app links and starts the engine the same way,
// inside one autorelease pool, but takes the principal class by its name:
// no bundle, no Info.plist, no executable header.
#include <objc/runtime.h>

using objc::Strong;

int main(int argc, char* argv[]) {
    void* pool = objc_autoreleasePoolPush();
    {
        Strong engine = Strong::received(
            objc_msgSend<id>(objc_getClass("Engine"), sel_registerName("getInstance")));
        objc_msgSend<void>(engine.get(), sel_registerName("runUIApplicationMainWithArgc:argv:"),
                           argc, argv);
    }
    objc_autoreleasePoolPop(pool);
    return 0;
}
