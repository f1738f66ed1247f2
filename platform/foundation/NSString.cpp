// NSString: immutable bytes, and the interned constant strings.
#include <Foundation/Foundation.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

struct String final : objc_object {
    String(Class cls, std::string text) : objc_object(cls), bytes(std::move(text)) {}
    String(Class cls, std::string text, immortal_t)
        : objc_object(cls, immortal), bytes(std::move(text)) {}

    const std::string bytes;
};

// Every NSString instance is made in this file, so the receiver of an
// instance method is always a String.
const String& asString(id self) {
    return static_cast<const String&>(*self);
}

id stringWithUTF8String(id self, SEL, const char* bytes) {
    if (bytes == nullptr) {
        return nullptr;
    }
    return objc_autoreleaseReturnValue(new String(static_cast<Class>(self), bytes));
}

const char* UTF8String(id self, SEL) {
    return asString(self).bytes.c_str();
}

id stringByAppendingString(id self, SEL, id other) {
    // Through a message, so that any object that answers UTF8String will do;
    // a message to null answers null.
    const char* tail = objc_msgSend<const char*>(other, sel_registerName("UTF8String"));
    if (tail == nullptr) {
        throw std::invalid_argument("stringByAppendingString: needs a string, not null");
    }
    return objc_autoreleaseReturnValue(
        new String(object_getClass(self), asString(self).bytes + tail));
}

[[gnu::constructor]] void registerNSString() {
    Class cls = objc_registerClass("NSString", nullptr);
    class_addClassMethod(cls, sel_registerName("stringWithUTF8String:"), stringWithUTF8String);
    class_addMethod(cls, sel_registerName("UTF8String"), UTF8String);
    class_addMethod(cls, sel_registerName("stringByAppendingString:"), stringByAppendingString);
}

}  // namespace

id NSConstantString(const char* literal) {
    if (literal == nullptr) {
        return nullptr;
    }
    // Never destroyed, so that constant strings outlive every static
    // destructor that may still use one.
    static auto* const interned = new std::unordered_map<std::string, id>;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto [entry, added] = interned->try_emplace(literal, nullptr);
    if (added) {
        entry->second = new String(objc_getClass("NSString"), literal, objc_object::immortal);
    }
    return entry->second;
}
