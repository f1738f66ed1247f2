// Prints the main bundle's path on standard output, for tests that start this
// program through a link, from another directory, with a misleading argv[0].
#include <Foundation/Foundation.h>

#include <cstdio>

int main() {
    id bundle = objc_msgSend<id>(objc_getClass("NSBundle"), sel_registerName("mainBundle"));
    id path = objc_msgSend<id>(bundle, sel_registerName("bundlePath"));
    const char* bytes = objc_msgSend<const char*>(path, sel_registerName("UTF8String"));
    if (bytes == nullptr) {
        NSLog("no main bundle path");
        return 1;
    }
    return std::printf("%s\n", bytes) < 0 ? 1 : 0;
}
