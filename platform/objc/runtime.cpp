// Objects, classes, selectors, messages and reference counts.
#include "internal.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

using objc::internal::fatal;
using objc::internal::notify;

namespace {

// Pairs an implementation with the type_info of the function type it was registered under.
// Replacement and lookup compare this type exactly, so a call made with any other signature throws
// instead of calling through the wrong function type.
struct Method {
    IMP imp;
    const std::type_info* signature;
};

}  // namespace

// A class and its metaclass each get one of these, with the same name; isMeta tells them apart. A
// metaclass's superclass is the superclass's metaclass, so class methods are inherited along the
// metaclass chain. Methods are keyed by the interned selector pointer.
struct objc_class::Data {
    std::string name;
    Class superclass;
    bool isMeta;
    std::unordered_map<SEL, Method> methods;
};

namespace {

// Hashes a std::string and a C string alike, so that looking a name up
// makes no string of it.
struct NameHash {
    using is_transparent = void;
    // Taking a string_view lets the one operator hash both std::string keys and C strings. With
    // is_transparent, find accepts a string_view without building a std::string.
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

// Classes and selectors are made once and live as long as the process: code
// may still hold them while the process exits, so they are never freed.
struct Registry {
    // Guards both tables and also every class's method map, which class_addMethodWithSignature,
    // class_replaceMethodWithSignature and objc_msgLookup change or read under it.
    std::mutex mutex;
    std::unordered_map<std::string, Class> classes;
    std::unordered_set<std::string, NameHash, std::equal_to<>> selectors;
};

Registry& registry() {
    // Allocated once and never deleted, so the registry still works from static destructors that
    // run at exit. The language makes the first initialisation thread-safe.
    static Registry* const instance = new Registry;
    return *instance;
}

objc_observer observer = nullptr;
void* observerContext = nullptr;
// Per thread, so only the events that the observer itself causes on its own thread are held back;
// other threads keep reporting while it runs.
thread_local bool observerListening = false;

std::string readableType(const std::type_info& type) {
    int status = 0;
    // On failure __cxa_demangle returns null with a nonzero status. The code then falls back to
    // the mangled name, and freeing null is harmless.
    char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string readable = status == 0 ? text : type.name();
    std::free(text);
    return readable;
}

// "-[NSBundle load]" for an instance, "+[NSBundle mainBundle]" for a class.
std::string describeMessage(Class cls, SEL op) {
    // When a class is messaged, cls is its metaclass, which carries the same name, so the "+["
    // form is chosen.
    return std::string(class_isMetaClass(cls) ? "+[" : "-[") + class_getName(cls) + " " +
           sel_getName(op) + "]";
}

}  // namespace

namespace objc::internal {

void notify(objc_operation operation, id object, SEL selector, const void* pool) {
    if (observer == nullptr || observerListening) {
        return;
    }
    observerListening = true;
    // The guard clears the flag even when the observer throws; otherwise a single throw would
    // silence every later event on this thread.
    struct Done {
        ~Done() { observerListening = false; }
    } done;
    observer(objc_event{operation, object, selector, pool}, observerContext);
}

void fatal(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("objc: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
    // abort ends the process without running atexit handlers or static destructors.
    std::abort();
}

}  // namespace objc::internal

// Passing null turns reporting off. The context is handed back unchanged with every event.
void objc_setObserver(objc_observer newObserver, void* context) noexcept {
    observer = newObserver;
    observerContext = context;
}

// ---------------------------------------------------------------------------
// Classes

objc_class::objc_class(Class metaclass, std::unique_ptr<Data> classData) noexcept
    : objc_object(metaclass, immortal), data(std::move(classData)) {}

// Defined here, where Data is complete, because the unique_ptr member needs the full type in order
// to delete it.
objc_class::~objc_class() = default;

// For an instance this is its class, and for a class its metaclass. A metaclass is made with a
// null isa.
Class object_getClass(id obj) noexcept { return obj == nullptr ? nullptr : obj->isa; }

// The duplicate check and the insertion share one lock, so two threads cannot both register the
// same name. The metaclass is made first because the class needs it as its isa.
Class objc_registerClass(const char* name, Class superclass) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.classes.contains(name)) {
        fatal("class %s is defined twice; a process can hold only one of them", name);
    }
    // A root class gets a metaclass with no superclass. Registering B under A makes B's metaclass
    // inherit from A's metaclass.
    Class supermeta = superclass == nullptr ? nullptr : superclass->isa;
    auto metaclass = new objc_class(nullptr, std::make_unique<objc_class::Data>(
                                                 objc_class::Data{name, supermeta, true, {}}));
    auto cls = new objc_class(metaclass, std::make_unique<objc_class::Data>(
                                             objc_class::Data{name, superclass, false, {}}));
    r.classes.emplace(name, cls);
    return cls;
}

// A null or unknown name answers null rather than stopping the process.
Class objc_getClass(const char* name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.classes.find(name);
    return found == r.classes.end() ? nullptr : found->second;
}

const char* class_getName(Class cls) noexcept {
    // Answers "nil" for null, so that message descriptions can still print a name.
    return cls == nullptr ? "nil" : cls->data->name.c_str();
}

Class class_getSuperclass(Class cls) noexcept {
    return cls == nullptr ? nullptr : cls->data->superclass;
}

bool class_isMetaClass(Class cls) noexcept { return cls != nullptr && cls->data->isMeta; }

// ---------------------------------------------------------------------------
// Selectors

SEL sel_registerName(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The set's nodes never move, so the interned text's address is stable
    // and serves as the selector itself. Most names are known already.
    auto found = r.selectors.find(std::string_view(name));
    // The new entry's std::string is built only on a miss, and an existing entry is never
    // replaced, so its address stays the same.
    if (found == r.selectors.end()) {
        found = r.selectors.emplace(name).first;
    }
    return reinterpret_cast<SEL>(found->c_str());
}

const char* sel_getName(SEL sel) noexcept {
    // Reading a SEL back as text works only because sel_registerName made it the address of the
    // interned characters.
    return sel == nullptr ? "<null selector>" : reinterpret_cast<const char*>(sel);
}

// ---------------------------------------------------------------------------
// Methods and messages

bool class_addMethodWithSignature(Class cls, SEL sel, IMP imp, const std::type_info& signature) {
    // Answers false for a null argument, or when cls itself already has the selector. An inherited
    // method does not block the add, so a subclass can override it.
    if (cls == nullptr || sel == nullptr || imp == nullptr) {
        return false;
    }
    std::lock_guard lock(registry().mutex);
    return cls->data->methods.emplace(sel, Method{imp, &signature}).second;
}

// Only a method defined on cls itself can be replaced; an inherited one counts as missing. On a
// signature mismatch it throws and leaves the old implementation in place. On success it answers
// the old implementation.
IMP class_replaceMethodWithSignature(Class cls, SEL sel, IMP imp, const std::type_info& signature) {
    if (cls == nullptr || sel == nullptr || imp == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(registry().mutex);
    auto found = cls->data->methods.find(sel);
    if (found == cls->data->methods.end()) {
        throw objc_message_error(describeMessage(cls, sel) + ": no such method to replace");
    }
    Method& method = found->second;
    if (*method.signature != signature) {
        throw objc_message_error(describeMessage(cls, sel) + ": replacement is " +
                                 readableType(signature) + " but the method is " +
                                 readableType(*method.signature));
    }
    IMP previous = method.imp;
    method.imp = imp;
    return previous;
}

IMP objc_msgLookup(id self, SEL op, const std::type_info& signature) {
    // The event is reported before the nil check, so messages to nil are seen too. For a nil
    // receiver the answer is a null IMP, not an exception.
    notify(objc_operation::message, self, op);
    if (self == nullptr) {
        return nullptr;
    }
    Class cls = self->isa;
    Method method{};
    {
        // The lock is released before throwing and before the IMP is returned, so the method it
        // names can itself send messages.
        std::lock_guard lock(registry().mutex);
        // Stops at the nearest class that defines op. For a class receiver the walk climbs
        // metaclasses only, and the root metaclass has no superclass, so instance methods of the
        // root are never found for classes.
        for (Class c = cls; c != nullptr && method.imp == nullptr; c = c->data->superclass) {
            auto found = c->data->methods.find(op);
            if (found != c->data->methods.end()) {
                method = found->second;
            }
        }
    }
    if (method.imp == nullptr) {
        throw objc_message_error(describeMessage(cls, op) + ": unrecognized selector sent to " +
                                 (class_isMetaClass(cls) ? "class" : "instance"));
    }
    // Checked only against the nearest match. A subclass method with the right name but another
    // type hides any superclass method of the matching type.
    if (*method.signature != signature) {
        throw objc_message_error(describeMessage(cls, op) + ": sent as " + readableType(signature) +
                                 " but the method takes " + readableType(*method.signature));
    }
    return method.imp;
}

// ---------------------------------------------------------------------------
// Reference counts

id objc_retain(id obj) {
    if (obj == nullptr) {
        return nullptr;
    }
    notify(objc_operation::retain, obj);
    // Immortal objects, classes among them, keep their count unchanged.
    if (obj->references_.load(std::memory_order_relaxed) != objc_object::kImmortal) {
        obj->references_.fetch_add(1, std::memory_order_relaxed);
    }
    return obj;
}

void objc_release(id obj) {
    if (obj == nullptr) {
        return;
    }
    notify(objc_operation::release, obj);
    if (obj->references_.load(std::memory_order_relaxed) == objc_object::kImmortal) {
        return;
    }
    // fetch_sub answers the count before the decrement, so 1 means this was the last reference: a
    // count of 2 needs two releases, and the second one deletes. acq_rel makes other threads'
    // writes visible before the delete.
    if (obj->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Reported before the delete, while the object is still valid for the observer to look at.
        notify(objc_operation::destroy, obj);
        delete obj;
    }
}

std::uintptr_t objc_retainCount(id obj) {
    // Answers the raw count, which for an immortal object is the immortal marker itself; pools.cpp
    // tests for it as UINTPTR_MAX.
    return obj == nullptr ? 0 : obj->references_.load(std::memory_order_relaxed);
}
