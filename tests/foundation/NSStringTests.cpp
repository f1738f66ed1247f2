/*
 * Tests NSString creation and appending, and the interned constant strings, against the runtime.
 * Each fixture holds a Pool, so autoreleased results are drained before the test ends. Ownership
 * is judged from retain counts, the autorelease pool's pending count and a DestroyedObjects
 * observer that records destroy events. Constant strings must be one object per content, even
 * across threads, and must be unaffected by retain, release and autorelease.
 */
#include "support.h"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace foundation_test {
namespace {

struct Appending {
    const char* name;
    const char* head;
    const char* tail;
    const char* joined;
};

// The Pool member is pushed before each test body and popped after it.
class StringAppendingTest : public testing::TestWithParam<Appending> {
    Pool pool_;
};

TEST_P(StringAppendingTest, JoinsExactlyAndLeavesBothPartsAlone) {
    const Appending& c = GetParam();
    objc::Strong head = makeString(c.head);
    objc::Strong tail = makeString(c.tail);

    objc::Strong joined = objc::Strong::received(
        objc_msgSend<id>(head.get(), sel("stringByAppendingString:"), tail.get()));

    EXPECT_EQ(text(joined.get()), c.joined);
    // Even with an empty part, as in EmptyHead and EmptyTail, the result must be a new object and
    // not one of the operands handed back.
    EXPECT_NE(joined.get(), head.get());
    EXPECT_NE(joined.get(), tail.get());
    EXPECT_EQ(text(head.get()), c.head);
    EXPECT_EQ(text(tail.get()), c.tail);
}

// Bytes are joined as given, with no UTF-8 validation or normalisation, so invalid sequences pass
// through byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringAppendingTest,
    testing::Values(Appending{"SeparatorsKept", "a/", "/b", "a//b"},
                    Appending{"BothEmpty", "", "", ""},
                    Appending{"EmptyHead", "", "tail", "tail"},
                    Appending{"EmptyTail", "head", "", "head"},
                    Appending{"SpacesKept", " a ", " b ", " a  b "},
                    Appending{"MultibyteUnchanged", "caf\xc3\xa9", "/\xe2\x82\xac\n", "caf\xc3\xa9/\xe2\x82\xac\n"},
                    Appending{"NotUtf8Unchanged", "\xff", "\xfe\x80", "\xff\xfe\x80"}),
    CaseName());

class StringTest : public testing::Test {
    Pool pool_;
};

// A nil argument must throw rather than be treated as an empty string.
TEST_F(StringTest, AppendingNullThrowsInvalidArgument) {
    objc::Strong head = makeString("head");
    EXPECT_THROW(objc_msgSend<id>(head.get(), sel("stringByAppendingString:"), id{nullptr}),
                 std::invalid_argument);
}

// Changing the source buffer after creation must not show in the string.
TEST_F(StringTest, CopiesTheBytesItIsMadeFrom) {
    char bytes[] = "original";
    objc::Strong string = makeString(bytes);
    bytes[0] = 'X';
    EXPECT_EQ(text(string.get()), "original");
}

// A null C string yields nil, not an empty string.
TEST_F(StringTest, NullBytesGiveNoString) {
    EXPECT_EQ(objc_msgSend<id>(objc_getClass("NSString"), sel("stringWithUTF8String:"),
                               static_cast<const char*>(nullptr)),
              nullptr);
}

// Counts the objects that the runtime destroys while it is installed.
class DestroyedObjects {
public:
    // Copying is deleted because a copy's destructor would uninstall the observer while the
    // original still expects events. The destructor installs null so that no callback reaches a
    // destroyed instance.
    DestroyedObjects() { objc_setObserver(&observe, this); }
    ~DestroyedObjects() { objc_setObserver(nullptr, nullptr); }
    DestroyedObjects(const DestroyedObjects&) = delete;
    DestroyedObjects& operator=(const DestroyedObjects&) = delete;

    bool contains(id object) const { return objects_.count(object) != 0; }

private:
    // Only destroy events are kept. The context is the instance that installed the observer.
    static void observe(const objc_event& event, void* context) {
        if (event.operation == objc_operation::destroy) {
            static_cast<DestroyedObjects*>(context)->objects_.insert(event.object);
        }
    }
    // Only membership is ever asked, so a pointer is enough as a key even if its address is later
    // reused.
    std::set<id> objects_;
};

// The pending count is read before pushing the inner pool. A retain count of 1 means the pool's
// entry is the only reference, so popping the inner pool must destroy the string.
TEST_F(StringTest, NewStringIsOwnedByThePoolAlone) {
    DestroyedObjects destroyed;
    std::size_t pending = objc_autoreleasePoolPendingCount();
    void* inner = objc_autoreleasePoolPush();
    id string = objc_msgSend<id>(objc_getClass("NSString"), sel("stringWithUTF8String:"), "pooled");
    EXPECT_EQ(objc_retainCount(string), 1u);
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending + 1);
    objc_autoreleasePoolPop(inner);
    EXPECT_TRUE(destroyed.contains(string));
}

TEST_F(StringTest, JoinedStringTakenOnReceiptIsOwnedByTheReceiverAlone) {
    DestroyedObjects destroyed;
    objc::Strong head = makeString("head");
    std::size_t pending = objc_autoreleasePoolPendingCount();

    // Appending head to itself also covers self-appending. Head keeps a retain count of 1, so
    // joined holds no reference to it. An unchanged pending count shows that nothing of the result
    // is left waiting in the pool.
    objc::Strong joined = objc::Strong::received(
        objc_msgSend<id>(head.get(), sel("stringByAppendingString:"), head.get()));
    id object = joined.get();
    EXPECT_EQ(objc_retainCount(object), 1u);
    EXPECT_EQ(objc_retainCount(head.get()), 1u);
    EXPECT_EQ(objc_autoreleasePoolPendingCount(), pending);

    // Dropping the only reference must destroy the string at once, not at a later pool pop.
    joined.reset();
    EXPECT_TRUE(destroyed.contains(object));
}

// The copy array has a different address but the same bytes, so an equal result shows interning by
// content rather than by pointer.
TEST_F(StringTest, ConstantStringIsInternedByContent) {
    char copy[] = "interned by content";
    id constant = NSConstantString("interned by content");
    EXPECT_EQ(NSConstantString(copy), constant);
    EXPECT_NE(NSConstantString("something else"), constant);
    EXPECT_EQ(text(constant), "interned by content");
    EXPECT_EQ(NSConstantString(nullptr), nullptr);
}

// UINTPTR_MAX marks the string as immortal. One retain, then two releases, then an autorelease
// drained by a pop must leave the count and the object untouched.
TEST_F(StringTest, ConstantStringIsImmortal) {
    DestroyedObjects destroyed;
    id constant = NSConstantString("immortal");
    const std::uintptr_t count = objc_retainCount(constant);
    EXPECT_EQ(count, UINTPTR_MAX);

    objc_retain(constant);
    EXPECT_EQ(objc_retainCount(constant), count);
    objc_release(constant);
    objc_release(constant);
    EXPECT_EQ(objc_retainCount(constant), count);
    void* inner = objc_autoreleasePoolPush();
    objc_autorelease(constant);
    objc_autoreleasePoolPop(inner);

    EXPECT_EQ(objc_retainCount(constant), count);
    EXPECT_FALSE(destroyed.contains(constant));
    EXPECT_EQ(text(constant), "immortal");
}

TEST_F(StringTest, ConstantStringWorksAsAnArgument) {
    objc::Strong head = makeString("/bundle");
    objc::Strong joined = objc::Strong::received(objc_msgSend<id>(
        head.get(), sel("stringByAppendingString:"), NSConstantString("/Frameworks")));
    EXPECT_EQ(text(joined.get()), "/bundle/Frameworks");
}

// Eight threads each look up strings 200 times, racing on the intern table. Each thread writes
// only its own slot, so the vectors need no lock. After joining, every shared slot must hold one
// object, and the eight per-thread strings must be eight distinct objects.
TEST_F(StringTest, ConstantStringsFromManyThreadsAreOneObjectPerContent) {
    constexpr int kThreads = 8;
    std::vector<id> shared(kThreads);
    std::vector<id> own(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes before the thread reads
        // it.
        threads.emplace_back([&, i] {
            std::string name = "thread " + std::to_string(i);
            for (int round = 0; round < 200; ++round) {
                shared[static_cast<std::size_t>(i)] = NSConstantString("shared by all threads");
                own[static_cast<std::size_t>(i)] = NSConstantString(name.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(shared[static_cast<std::size_t>(i)], shared[0]);
        EXPECT_EQ(text(own[static_cast<std::size_t>(i)]), "thread " + std::to_string(i));
    }
    EXPECT_EQ(std::set<id>(own.begin(), own.end()).size(), std::size_t{kThreads});
}

}  // namespace
}  // namespace foundation_test
