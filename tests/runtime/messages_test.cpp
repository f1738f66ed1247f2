// Classes, method lookup and message sending.
#include "tracked.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

using namespace runtime_test;

namespace {

struct Plain : objc_object {
    using objc_object::objc_object;
};

SEL sel(const char* name) { return sel_registerName(name); }

// Shape is a root class, Circle derives from it. The class method answers
// the name of the class it was sent to, to show which class object arrived.
Class shapeClass() {
    // The function-local static registers the class only once per process. A second
    // objc_registerClass with the same name stops the process, as the death test below shows, so
    // every test reaches the class through this function.
    static Class const cls = [] {
        Class shape = objc_registerClass("RuntimeTestShape", nullptr);
        class_addMethod(shape, sel("describe"), +[](id, SEL) -> const char* { return "shape"; });
        class_addMethod(shape, sel("name"), +[](id, SEL) -> const char* { return "Shape.name"; });
        // A class method receives the class object as self, which is why the cast to Class is
        // valid. Sent to Circle, the inherited method answers "RuntimeTestCircle".
        class_addClassMethod(shape, sel("kind"), +[](id self, SEL) -> const char* {
            return class_getName(static_cast<Class>(self));
        });
        return shape;
    }();
    return cls;
}

Class circleClass() {
    static Class const cls = [] {
        // Calling shapeClass() here makes sure the superclass is registered before the subclass,
        // whichever test runs first.
        Class circle = objc_registerClass("RuntimeTestCircle", shapeClass());
        // This overrides Shape's describe. Circle leaves name to be inherited, and radius exists
        // only here; the lookup table below relies on both.
        class_addMethod(circle, sel("describe"), +[](id, SEL) -> const char* { return "circle"; });
        class_addMethod(circle, sel("radius"), +[](id, SEL) -> const char* { return "radius"; });
        return circle;
    }();
    return cls;
}

}  // namespace

TEST(Classes, RegistryFindsClassesByName) {
    Class shape = shapeClass();
    Class circle = circleClass();

    // objc_getClass answers null both for an unknown name and for a null name, rather than
    // failing.
    EXPECT_EQ(objc_getClass("RuntimeTestShape"), shape);
    EXPECT_EQ(objc_getClass("RuntimeTestCircle"), circle);
    EXPECT_EQ(objc_getClass("RuntimeTestNoSuchClass"), nullptr);
    EXPECT_EQ(objc_getClass(nullptr), nullptr);

    EXPECT_STREQ(class_getName(circle), "RuntimeTestCircle");
    // class_getName accepts null and answers "nil".
    EXPECT_STREQ(class_getName(nullptr), "nil");
    EXPECT_EQ(class_getSuperclass(circle), shape);
    EXPECT_EQ(class_getSuperclass(shape), nullptr);
    // The metaclass chain mirrors the class chain, which is what lets class methods be inherited.
    EXPECT_EQ(class_getSuperclass(object_getClass(circle)), object_getClass(shape));

    EXPECT_FALSE(class_isMetaClass(circle));
    EXPECT_TRUE(class_isMetaClass(object_getClass(circle)));
    // A metaclass carries the same name as its class, so only class_isMetaClass tells them apart.
    EXPECT_STREQ(class_getName(object_getClass(circle)), "RuntimeTestCircle");

    objc::Strong instance(new Plain(circle));
    EXPECT_EQ(object_getClass(instance.get()), circle);
}

TEST(ClassesDeathTest, SecondClassOfOneNameStopsTheProcess) {
    // The threadsafe style reruns the test binary for the death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registering Shape first makes the following call a genuine second registration of the name.
    shapeClass();
    EXPECT_DEATH(objc_registerClass("RuntimeTestShape", nullptr),
                 "objc: class RuntimeTestShape is defined twice");
}

TEST(Selectors, AreInternedByName) {
    // The name is built at run time, so the two calls pass different pointers; equal answers show
    // that interning goes by content, not by address.
    std::string name = "some";
    name += "Selector:";
    EXPECT_EQ(sel_registerName(name.c_str()), sel_registerName("someSelector:"));
    // The trailing colon is part of the name, so these are two distinct selectors.
    EXPECT_NE(sel_registerName("someSelector"), sel_registerName("someSelector:"));
    EXPECT_STREQ(sel_getName(sel_registerName(name.c_str())), "someSelector:");
    // A null name gives a null selector, and sel_getName reports a null selector with fixed text
    // instead of failing.
    EXPECT_EQ(sel_registerName(nullptr), nullptr);
    EXPECT_STREQ(sel_getName(nullptr), "<null selector>");
}

TEST(Messages, LookupFollowsTheClassChainAndKeepsInstanceAndClassMethodsApart) {
    objc::Strong shape(new Plain(shapeClass()));
    objc::Strong circle(new Plain(circleClass()));

    struct Case {
        const char* what;
        id receiver;
        const char* selector;
        const char* answer;  // null when the message must fail
        const char* error;   // what the failure names
    };
    // Failing cases expect the error to name the receiver as it was sent: "+[" for a class object,
    // "-[" for an instance, then the class name and the selector.
    const Case cases[] = {
        {"instance method", shape.get(), "describe", "shape", nullptr},
        {"override in the subclass", circle.get(), "describe", "circle", nullptr},
        {"inherited instance method", circle.get(), "name", "Shape.name", nullptr},
        {"class method", shapeClass(), "kind", "RuntimeTestShape", nullptr},
        {"inherited class method", circleClass(), "kind", "RuntimeTestCircle", nullptr},
        {"instance method sent to the class", shapeClass(), "describe", nullptr,
         "+[RuntimeTestShape describe]"},
        {"class method sent to an instance", shape.get(), "kind", nullptr,
         "-[RuntimeTestShape kind]"},
        {"subclass method sent to the superclass", shape.get(), "radius", nullptr,
         "-[RuntimeTestShape radius]"},
        {"selector nobody answers", circle.get(), "fly", nullptr, "-[RuntimeTestCircle fly]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null answer means the message must be delivered. Otherwise the send must throw
        // objc_message_error before anything runs.
        if (c.answer != nullptr) {
            EXPECT_STREQ(objc_msgSend<const char*>(c.receiver, sel(c.selector)), c.answer);
            continue;
        }
        try {
            objc_msgSend<const char*>(c.receiver, sel(c.selector));
            ADD_FAILURE() << "the message was delivered";
        } catch (const objc_message_error& error) {
            // Only a substring is checked, so the error text may carry more than the bracketed
            // method name.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(Messages, AddingASecondMethodForOneSelectorKeepsTheFirst) {
    Class cls = freshClass("RuntimeTestAddTwice");
    auto first = +[](id, SEL) -> int { return 1; };
    auto second = +[](id, SEL) -> int { return 2; };

    EXPECT_TRUE(class_addMethod(cls, sel("value"), first));
    // The second add is refused and answers false. The third shows that the refusal holds even
    // when the new implementation has a different return type.
    EXPECT_FALSE(class_addMethod(cls, sel("value"), second));
    EXPECT_FALSE(class_addMethod(cls, sel("value"), +[](id, SEL) -> long { return 3; }));

    objc::Strong obj(new Plain(cls));
    // The first implementation survives, so the send answers 1.
    EXPECT_EQ(objc_msgSend<int>(obj.get(), sel("value")), 1);
}

// A message to null must answer a well-defined zero of any type it is sent
// with, even for a selector that nothing answers.
struct Point {
    int x;
    int y;
    // Defaulted equality lets EXPECT_EQ compare an answer with the value-initialised Point{}.
    bool operator==(const Point&) const = default;
};

// The fixture has no members; TYPED_TEST_SUITE runs the test once for each type in AnswerTypes.
template <typename T>
class MessageToNull : public testing::Test {};

using AnswerTypes =
    testing::Types<void, id, Class, const char*, bool, char, int, long, unsigned long, double, Point>;
TYPED_TEST_SUITE(MessageToNull, AnswerTypes);

TYPED_TEST(MessageToNull, HasNoEffectAndAnswersZero) {
    // No class answers the second selector, so a null receiver must not even try a lookup. The
    // extra arguments 7L and "argument" show that arguments are ignored as well.
    for (const char* name : {"describe", "noObjectAnswersThis:with:"}) {
        SCOPED_TRACE(name);
        // void has no value to compare, so that send only has to return without throwing.
        if constexpr (std::is_void_v<TypeParam>) {
            objc_msgSend<void>(nullptr, sel(name), 7L, "argument");
        } else {
            // TypeParam{} is the value-initialised zero: nullptr for id, Class and const char*,
            // false for bool, 0 or 0.0 for the numbers, and {0, 0} for Point.
            EXPECT_EQ(objc_msgSend<TypeParam>(nullptr, sel(name), 7L, "argument"), TypeParam{});
        }
    }
}

namespace {

// This counts every run of setCount: in the process. The signature test compares it before and
// after its cases to prove that refused sends never reached the method.
int setCountCalls = 0;

Class counterClass() {
    static Class const cls = [] {
        Class counter = objc_registerClass("RuntimeTestCounter", nullptr);
        // Each method fixes an exact signature that sends must match: an int parameter, an int
        // answer, an id answer, and a const std::string& parameter.
        class_addMethod(counter, sel("setCount:"), +[](id, SEL, int) { ++setCountCalls; });
        class_addMethod(counter, sel("count"), +[](id, SEL) -> int { return 0; });
        class_addMethod(counter, sel("object"), +[](id self, SEL) -> id { return self; });
        class_addMethod(counter, sel("setName:"), +[](id, SEL, const std::string&) {});
        return counter;
    }();
    return cls;
}

}  // namespace

// Calling through a wrong function type is undefined behaviour that would
// often seem to work; the runtime must refuse before calling.
TEST(Messages, WrongSignatureIsRefusedBeforeTheMethodRuns) {
    objc::Strong counter(new Plain(counterClass()));
    id obj = counter.get();
    SEL setCount = sel("setCount:");
    // The counter is read here because it is shared, never reset, and may already have been raised
    // by an earlier use of the class.
    int callsBefore = setCountCalls;

    struct Case {
        const char* what;
        std::function<void()> send;
        const char* names;
    };
    // Each case differs from the registered signature in one respect: argument type, argument
    // count, answer type, or value versus reference. Each must throw naming the method.
    const Case cases[] = {
        {"long argument to an int parameter", [&] { objc_msgSend<void>(obj, setCount, 5L); },
         "-[RuntimeTestCounter setCount:]"},
        {"unsigned argument to an int parameter", [&] { objc_msgSend<void>(obj, setCount, 5u); },
         "-[RuntimeTestCounter setCount:]"},
        {"argument missing", [&] { objc_msgSend<void>(obj, setCount); },
         "-[RuntimeTestCounter setCount:]"},
        {"argument too many", [&] { objc_msgSend<void>(obj, setCount, 5, 6); },
         "-[RuntimeTestCounter setCount:]"},
        {"answer asked for of a method that answers nothing",
         [&] { objc_msgSend<int>(obj, setCount, 5); }, "-[RuntimeTestCounter setCount:]"},
        {"bool asked of a method answering id", [&] { objc_msgSend<bool>(obj, sel("object")); },
         "-[RuntimeTestCounter object]"},
        {"answer ignored", [&] { objc_msgSend<void>(obj, sel("count")); },
         "-[RuntimeTestCounter count]"},
        {"string by value to a reference parameter",
         [&] { objc_msgSend<void>(obj, sel("setName:"), std::string("x")); },
         "-[RuntimeTestCounter setName:]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.send();
            ADD_FAILURE() << "the message was delivered";
        } catch (const objc_message_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
    }
    // No case may have run setCount:, so the counter must be unchanged.
    EXPECT_EQ(setCountCalls, callsBefore);

    // A plain int 5 matches the int parameter exactly, so this is the one send that reaches the
    // method.
    objc_msgSend<void>(obj, setCount, 5);
    // Naming const std::string& as the argument type makes the send match setName:'s reference
    // parameter, which the deduced by-value send in the table could not.
    objc_msgSend<void, const std::string&>(obj, sel("setName:"), std::string("x"));
    // Exactly one increment is expected, from the matching send above.
    EXPECT_EQ(setCountCalls, callsBefore + 1);
}

TEST(Messages, ExceptionFromAMethodPassesThroughUnchanged) {
    // A local type that no runtime code can name, to show that the exception reaches the caller
    // unconverted.
    struct Explosion {
        int code;
    };
    Class cls = freshClass("RuntimeTestExploding");
    // code travels from the send's argument into the thrown object, so catching 42 also proves the
    // argument arrived intact.
    class_addMethod(cls, sel("explode:"), +[](id, SEL, int code) { throw Explosion{code}; });
    class_addMethod(cls, sel("fail"), +[](id, SEL) -> id {
        // An objc_message_error thrown by the method itself must keep its own text and not be
        // rewritten to name the method.
        throw objc_message_error("the method's own text");
    });
    objc::Strong obj(new Plain(cls));

    try {
        objc_msgSend<void>(obj.get(), sel("explode:"), 42);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const Explosion& explosion) {
        EXPECT_EQ(explosion.code, 42);
    }
    try {
        objc_msgSend<id>(obj.get(), sel("fail"));
        ADD_FAILURE() << "nothing was thrown";
    } catch (const objc_message_error& error) {
        EXPECT_STREQ(error.what(), "the method's own text");
    }
}

namespace {

// These are free functions so that their addresses can be compared with what class_replaceMethod
// answers.
int original(id, SEL, int x) { return x + 1; }
int doubled(id, SEL, int x) { return 2 * x; }

}  // namespace

TEST(Messages, ReplaceMethodAnswersThePreviousImplementationToPutBack) {
    Class cls = freshClass("RuntimeTestReplaceable");
    ASSERT_TRUE(class_addMethod(cls, sel("step:"), &original));
    ASSERT_TRUE(class_addClassMethod(cls, sel("make"), +[](id, SEL) -> int { return 1; }));
    objc::Strong obj(new Plain(cls));

    // class_replaceMethod answers the implementation it displaced, typed so that it can be called
    // directly.
    auto previous = class_replaceMethod(cls, sel("step:"), &doubled);
    EXPECT_EQ(previous, &original);
    EXPECT_EQ(objc_msgSend<int>(obj.get(), sel("step:"), 5), 10);
    // previous still runs original: 5 + 1 = 6, while the send now gets doubled's 2 * 5 = 10.
    EXPECT_EQ(previous(obj.get(), sel("step:"), 5), 6);

    // Putting the old implementation back answers doubled, and sends return 6 again.
    EXPECT_EQ(class_replaceMethod(cls, sel("step:"), previous), &doubled);
    EXPECT_EQ(objc_msgSend<int>(obj.get(), sel("step:"), 5), 6);

    // Class methods live on the metaclass, so replacing one means passing object_getClass(cls).
    auto make = class_replaceMethod(object_getClass(cls), sel("make"),
                                    +[](id, SEL) -> int { return 2; });
    // make still points at the old class method. Called with the class as self it answers 1, while
    // sends now get 2.
    EXPECT_EQ(make(cls, sel("make")), 1);
    EXPECT_EQ(objc_msgSend<int>(cls, sel("make")), 2);
}

TEST(Messages, ReplaceMethodRefusesWhatItCannotReplaceFaithfully) {
    objc::Strong circle(new Plain(circleClass()));

    struct Case {
        const char* what;
        std::function<void()> replace;
        const char* names;
    };
    const Case cases[] = {
        {"different answer type",
         [] { class_replaceMethod(circleClass(), sel("describe"), +[](id, SEL) -> id { return nullptr; }); },
         "-[RuntimeTestCircle describe]"},
        {"different arguments",
         [] {
             // The extra int parameter makes the signature differ even though the answer type
             // matches.
             class_replaceMethod(circleClass(), sel("describe"),
                                 +[](id, SEL, int) -> const char* { return "x"; });
         },
         "-[RuntimeTestCircle describe]"},
        {"method only inherited",
         [] { class_replaceMethod(circleClass(), sel("name"), +[](id, SEL) -> const char* { return "x"; }); },
         "-[RuntimeTestCircle name]"},
        {"no method at all",
         [] { class_replaceMethod(circleClass(), sel("fly"), +[](id, SEL) -> const char* { return "x"; }); },
         "-[RuntimeTestCircle fly]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.replace();
            ADD_FAILURE() << "the method was replaced";
        } catch (const objc_message_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
    }
    // After all the refusals, Circle still answers with its own describe and the inherited name.
    EXPECT_STREQ(objc_msgSend<const char*>(circle.get(), sel("describe")), "circle");
    EXPECT_STREQ(objc_msgSend<const char*>(circle.get(), sel("name")), "Shape.name");
}
