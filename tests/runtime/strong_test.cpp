// objc::Strong, the scoped holder of one strong reference.
#include "tracked.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace runtime_test;

// Leaving the scope destroys the holders in reverse order, so "second" is logged before "first";
// an empty holder tests false and releases nothing.
TEST(Strong, HoldersReleaseInReverseOrderOfDeclaration) {
    Log log;
    {
        objc::Strong first(make(log, "first"));
        objc::Strong second(make(log, "second"));
        objc::Strong none;
        EXPECT_FALSE(none);
        EXPECT_TRUE(first);
    }
    EXPECT_EQ(log, (Log{"second", "first"}));
}

TEST(Strong, ReleasesWhileAnExceptionUnwinds) {
    Log log;
    try {
        objc::Strong held(make(log, "held"));
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
        EXPECT_EQ(log, Log{"held"});
    }
}

TEST(Strong, MovingCarriesTheOneReference) {
    Log log;
    objc::Strong a(make(log, "a"));
    objc::Strong b(make(log, "b"));
    id objA = a.get();

    objc::Strong c(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(c.get(), objA);

    // Move assignment releases b's old object, which logs "b", and takes over c's one reference,
    // so objA's count stays 1.
    b = std::move(c);
    EXPECT_EQ(log, Log{"b"});
    EXPECT_FALSE(c);
    EXPECT_EQ(b.get(), objA);
    EXPECT_EQ(objc_retainCount(objA), 1u);

    // Reached through std::swap and generic code; must not drop the object.
    objc::Strong& same = b;
    // Moving a holder into itself must leave objA held with a count of 1; releasing the old
    // reference before taking the new one would destroy it.
    b = std::move(same);
    EXPECT_EQ(b.get(), objA);
    EXPECT_EQ(objc_retainCount(objA), 1u);
    EXPECT_EQ(log, Log{"b"});
}

TEST(Strong, DisownHandsOverAndResetReleasesNow) {
    Log log;
    objc::Strong held(make(log, "held"));
    // disown gives the reference to the caller without releasing it, so the count stays 1;
    // wrapping it in again and calling reset releases it at once.
    id owned = held.disown();
    EXPECT_FALSE(held);
    EXPECT_EQ(objc_retainCount(owned), 1u);

    objc::Strong again(owned);
    again.reset();
    EXPECT_FALSE(again);
    EXPECT_EQ(log, Log{"held"});
}
