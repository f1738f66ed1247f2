// The code of a test framework: registers one class, named by the build, as
// it is loaded, the way an engine framework makes its principal class known.
#include <objc/runtime.h>

namespace {

[[gnu::constructor]] void registerTestClass() {
    objc_registerClass(TEST_CLASS_NAME, nullptr);
}

}  // namespace
