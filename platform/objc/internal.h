// What the runtime's own files share, and nobody else.
#pragma once

#include <objc/runtime.h>

namespace objc::internal {

/// Tells the observer, if one is installed, of an operation about to take
/// effect. Operations that the observer performs while it listens are not
/// reported back to it.
void notify(objc_operation operation, id object, SEL selector = nullptr, const void* pool = nullptr);

/// Writes "objc: <message>" on standard error and stops the process: for
/// misuse that cannot be carried on from safely.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace objc::internal
