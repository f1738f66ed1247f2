// The object runtime: objects and classes, selectors and messages, reference
// counting and autorelease pools.
//
// One copy of this library serves the whole process: the executable and every
// framework it loads share its class registry, so a class that a framework
// registers when it is loaded can be found by name from anywhere.
//
// Contracts that hold throughout:
//  - Every function accepts a null object and then does nothing and answers
//    null, zero or false, unless its entry says otherwise.
//  - Reference counts are atomic; classes and selectors may be used from any
//    thread. Autorelease pools belong to the thread that pushed them.
//  - A message that cannot be delivered throws objc_message_error; nothing
//    is ever called through a signature other than the one it was added with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <typeinfo>

struct objc_class;
struct objc_object;

/// A class object. Classes are objects too: class messages are sent to them.
using Class = objc_class*;

/// Any object of the runtime.
using id = objc_object*;

/// A selector: the interned name of a message. Two selectors are the same
/// message exactly when they are the same pointer.
struct objc_selector;
using SEL = const objc_selector*;

/// A method's implementation, stored without its type. Only objc_msgSend
/// turns it back into a function, and only through the signature the method
/// was added with.
using IMP = void (*)();

// ---------------------------------------------------------------------------
// Objects

/// The base of every object. Give instances state by deriving from it in C++
/// and making them with `new`; the runtime deletes them, through the virtual
/// destructor, when their last strong reference is released.
struct objc_object {
    /// Tag for objects that live as long as the program.
    struct immortal_t {};
    static constexpr immortal_t immortal{};

    /// A counted object. It starts with one strong reference, owned by the
    /// code that made it.
    explicit objc_object(Class cls) noexcept : isa(cls) {}

    /// An object that is never destroyed (class objects, constant strings):
    /// retain, release and autorelease leave it alone.
    objc_object(Class cls, immortal_t) noexcept : isa(cls), references_(kImmortal) {}

    objc_object(const objc_object&) = delete;
    objc_object& operator=(const objc_object&) = delete;
    virtual ~objc_object() = default;

    /// The object's class: the class for an instance, the metaclass for a
    /// class object.
    Class const isa;

private:
    friend id objc_retain(id);
    friend void objc_release(id);
    friend std::uintptr_t objc_retainCount(id);

    static constexpr std::uintptr_t kImmortal = ~std::uintptr_t{0};
    std::atomic<std::uintptr_t> references_{1};
};

/// Answers obj's class (the metaclass when obj is a class), or null.
Class object_getClass(id obj) noexcept;

// ---------------------------------------------------------------------------
// Classes

/// A class object. Its contents are the runtime's own: read them through the
/// class_* functions.
struct objc_class : objc_object {
    struct Data;
    objc_class(Class metaclass, std::unique_ptr<Data> data) noexcept;
    ~objc_class() override;
    std::unique_ptr<Data> const data;
};

/// Makes the class `name` under `superclass` (null for a root class) and adds
/// it to the registry, where objc_getClass finds it from then on. A library
/// calls it from its initializer, so that its classes exist once it is
/// loaded. A name that is already registered is a fatal error: the process
/// stops with a message naming the class, as two definitions of one class
/// cannot both stand.
Class objc_registerClass(const char* name, Class superclass);

/// Answers the registered class `name`, or null when there is none.
Class objc_getClass(const char* name) noexcept;

/// Answers cls's name ("nil" for null). The name lives as long as the class.
const char* class_getName(Class cls) noexcept;

/// Answers cls's superclass, or null for a root class.
Class class_getSuperclass(Class cls) noexcept;

/// True when cls is a metaclass, the class of a class object.
bool class_isMetaClass(Class cls) noexcept;

// ---------------------------------------------------------------------------
// Selectors

/// Answers the selector named `name`, making it on first use. Never null for
/// a non-null name.
SEL sel_registerName(const char* name);

/// Answers the selector's name, or "<null selector>" for null.
const char* sel_getName(SEL sel) noexcept;

// ---------------------------------------------------------------------------
// Methods
//
// A method's signature is the C++ function type R(Args...) of its answer and
// of the arguments that follow the receiver and the selector. A message must
// be sent with exactly that signature: no argument or answer is ever
// converted.

/// Adds a method with an explicit signature. Answers false, and changes
/// nothing, when cls already has a method for sel. Prefer class_addMethod.
bool class_addMethodWithSignature(Class cls, SEL sel, IMP imp, const std::type_info& signature);

/// Replaces cls's own method for sel and answers the implementation it had.
/// Throws objc_message_error when cls has no method for sel of its own or
/// when the signatures differ. Prefer class_replaceMethod.
IMP class_replaceMethodWithSignature(Class cls, SEL sel, IMP imp, const std::type_info& signature);

/// Adds an instance method to cls: instances of cls and of its subclasses
/// answer sel by calling imp.
template <typename R, typename... Args>
bool class_addMethod(Class cls, SEL sel, R (*imp)(id, SEL, Args...)) {
    return class_addMethodWithSignature(cls, sel, reinterpret_cast<IMP>(imp), typeid(R(Args...)));
}

/// Adds a class method to cls: the class object and those of its subclasses
/// answer sel by calling imp, with the class object as the receiver.
template <typename R, typename... Args>
bool class_addClassMethod(Class cls, SEL sel, R (*imp)(id, SEL, Args...)) {
    return class_addMethod(object_getClass(cls), sel, imp);
}

/// Replaces cls's own method for sel (pass object_getClass(cls) for a class
/// method) and answers the implementation it had, so that a caller, a test
/// for one, can call through to it and put it back.
template <typename R, typename... Args>
auto class_replaceMethod(Class cls, SEL sel, R (*imp)(id, SEL, Args...)) -> R (*)(id, SEL, Args...) {
    IMP previous = class_replaceMethodWithSignature(cls, sel, reinterpret_cast<IMP>(imp),
                                                    typeid(R(Args...)));
    return reinterpret_cast<R (*)(id, SEL, Args...)>(previous);
}

// ---------------------------------------------------------------------------
// Messages

/// Why a message could not be delivered: the receiver does not answer the
/// selector, or it answers it with another signature. The text names the
/// receiver's class and the selector.
class objc_message_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Finds the implementation that self's class, or the nearest superclass,
/// has for op. Answers null for a null receiver. Throws objc_message_error
/// when there is none or when its signature is not `signature`.
IMP objc_msgLookup(id self, SEL op, const std::type_info& signature);

/// Sends op to self with args and gives back the answer, of type R. A
/// message to null has no effect and answers R's zero value (null, 0,
/// false). Throws objc_message_error when self does not answer op with the
/// signature R(Args...); exceptions thrown by the method pass through.
template <typename R, typename... Args>
R objc_msgSend(id self, SEL op, Args... args) {
    IMP imp = objc_msgLookup(self, op, typeid(R(Args...)));
    if (imp == nullptr) {
        return R();
    }
    return reinterpret_cast<R (*)(id, SEL, Args...)>(imp)(self, op, args...);
}

// ---------------------------------------------------------------------------
// Reference counting

/// Takes one more strong reference to obj and answers obj.
id objc_retain(id obj);

/// Drops one strong reference. When it was the last, obj is destroyed.
void objc_release(id obj);

/// Answers how many strong references obj has (UINTPTR_MAX for an immortal
/// object, 0 for null). For tests and diagnostics.
std::uintptr_t objc_retainCount(id obj);

/// Hands one strong reference to the innermost autorelease pool of this
/// thread, which releases it when it is popped, and answers obj. With no pool
/// pushed, the reference waits in the thread's implicit pool, drained when
/// the thread ends.
id objc_autorelease(id obj);

/// For a method that returns a reference it owns: gives it up and answers
/// obj. The reference goes to the innermost pool, like objc_autorelease,
/// unless the caller's next runtime operation is
/// objc_retainAutoreleasedReturnValue on the same object, which then takes it
/// over directly (no pool entry, no extra reference).
id objc_autoreleaseReturnValue(id obj);

/// For the receiver of such an answer: takes a strong reference to obj and
/// answers obj. Claims the reference that objc_autoreleaseReturnValue just
/// gave up when it is obj's; otherwise retains obj.
id objc_retainAutoreleasedReturnValue(id obj);

// ---------------------------------------------------------------------------
// Autorelease pools

/// Pushes a pool on this thread and answers its token.
void* objc_autoreleasePoolPush();

/// Pops the pool of `token` and every pool pushed after it on this thread and
/// not yet popped, releasing the references they hold, newest first.
/// References autoreleased during the pop, by code that runs when an object
/// is destroyed, are released by it too. A token that is not a live pool of
/// this thread stops the process with a message: it is never used blindly.
void objc_autoreleasePoolPop(void* token);

/// How many pools this thread has pushed and not popped.
std::size_t objc_autoreleasePoolDepth() noexcept;

/// How many references wait in this thread's pools, the implicit pool
/// included. For tests and diagnostics.
std::size_t objc_autoreleasePoolPendingCount() noexcept;

// ---------------------------------------------------------------------------
// Observing the runtime

/// An operation of the runtime, as an observer hears of it.
enum class objc_operation {
    poolPush,                       ///< pool: the new pool's token
    poolPop,                        ///< pool: the token popped
    retain,                         ///< object: the object retained
    release,                        ///< object: the object released
    autorelease,                    ///< object: handed to a pool
    autoreleaseReturnValue,         ///< object: the answer given up
    retainAutoreleasedReturnValue,  ///< object: the answer taken
    message,                        ///< object: receiver (may be null); selector
    destroy,                        ///< object: about to be deleted
};

struct objc_event {
    objc_operation operation;
    id object;          ///< the object concerned, or null
    SEL selector;       ///< for messages; null otherwise
    const void* pool;   ///< for pushes and pops; null otherwise
};

using objc_observer = void (*)(const objc_event& event, void* context);

/// Installs the process's one observer of the runtime (null removes it). It
/// hears each operation, on the thread that performs it, before the
/// operation takes effect; operations that the observer itself performs are
/// not reported to it. Install and remove it while no other thread uses the
/// runtime. For tests and tools: the runtime works the same without one.
void objc_setObserver(objc_observer observer, void* context) noexcept;

// ---------------------------------------------------------------------------
// Scoped strong references

namespace objc {

/// One strong reference, released when the holder goes out of scope,
/// including while an exception unwinds through it. Holders declared in one
/// scope release in the reverse order of their declaration.
class Strong {
public:
    Strong() noexcept = default;

    /// Adopts a reference that the caller already owns.
    explicit Strong(id owned) noexcept : object_(owned) {}

    /// Takes a message's answer on receipt, before any other call:
    /// objc_retainAutoreleasedReturnValue.
    static Strong received(id answer) noexcept {
        return Strong(objc_retainAutoreleasedReturnValue(answer));
    }

    Strong(Strong&& other) noexcept : object_(other.disown()) {}
    Strong& operator=(Strong&& other) noexcept {
        if (&other != this) {
            Strong old(object_);
            object_ = other.disown();
        }
        return *this;
    }
    Strong(const Strong&) = delete;
    Strong& operator=(const Strong&) = delete;

    ~Strong() { objc_release(object_); }

    id get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    /// Gives up ownership without releasing: the caller now owns the
    /// reference.
    [[nodiscard]] id disown() noexcept {
        id owned = object_;
        object_ = nullptr;
        return owned;
    }

    /// Releases the reference now.
    void reset() noexcept { objc_release(disown()); }

private:
    id object_ = nullptr;
};

}  // namespace objc
