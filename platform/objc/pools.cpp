// Autorelease pools, and the hand-over of returned references.
//
// Each thread keeps one stack of waiting references, oldest first. A pool is
// a mark in that stack: popping it releases everything above the mark. What
// lies below the first mark is the thread's implicit pool, drained when the
// thread ends.
#include "internal.h"

#include <atomic>
#include <vector>

using objc::internal::fatal;
using objc::internal::notify;

namespace {

struct Pool {
    std::uintptr_t serial;        // the pool's token, unique in the process
    std::size_t firstReference;   // where its references start in the stack
};

// Tokens are serial numbers, never addresses: a stale or foreign token is
// recognised as such instead of being followed.
std::atomic<std::uintptr_t> nextPoolSerial{1};

class ThreadPools {
public:
    ~ThreadPools() {
        drainDownTo(0);
        pools_.clear();
        ended = true;
    }

    void add(id obj) {
        flushHandedOver();
        references_.push_back(obj);
    }

    void* push() {
        flushHandedOver();
        auto token = reinterpret_cast<void*>(nextPoolSerial.fetch_add(1, std::memory_order_relaxed));
        notify(objc_operation::poolPush, nullptr, nullptr, token);
        pools_.push_back(Pool{reinterpret_cast<std::uintptr_t>(token), references_.size()});
        return token;
    }

    void pop(void* token) {
        notify(objc_operation::poolPop, nullptr, nullptr, token);
        std::size_t index = indexOf(token);
        // Pools pushed after this one and never popped end with it.
        pools_.resize(index + 1);
        drainDownTo(pools_[index].firstReference);
        pools_.resize(index);
    }

    // The reference that a method gave up with objc_autoreleaseReturnValue,
    // waiting for its caller to claim it.
    void handOver(id obj) {
        flushHandedOver();
        handedOver_ = obj;
    }

    bool claim(id obj) {
        if (handedOver_ != obj) {
            flushHandedOver();
            return false;
        }
        handedOver_ = nullptr;
        return true;
    }

    std::size_t depth() const { return pools_.size(); }
    std::size_t pending() const { return references_.size() + (handedOver_ != nullptr ? 1 : 0); }

    [[noreturn]] static void notLive(void* token) {
        fatal("objc_autoreleasePoolPop: %p is not a live autorelease pool of this thread", token);
    }

    // Set once the thread's pools are gone, during the thread's end.
    static thread_local bool ended;

private:
    // An unclaimed hand-over becomes a plain autorelease in the pool that
    // was innermost when it was made.
    void flushHandedOver() {
        if (handedOver_ != nullptr) {
            id obj = handedOver_;
            handedOver_ = nullptr;
            notify(objc_operation::autorelease, obj);
            references_.push_back(obj);
        }
    }

    std::size_t indexOf(void* token) const {
        auto serial = reinterpret_cast<std::uintptr_t>(token);
        for (std::size_t i = pools_.size(); i-- > 0;) {
            if (pools_[i].serial == serial) {
                return i;
            }
        }
        notLive(token);
    }

    // Releasing an object may run code that autoreleases more, or pushes and
    // pops pools of its own; loop until nothing is left above the mark.
    void drainDownTo(std::size_t mark) {
        flushHandedOver();
        while (references_.size() > mark) {
            id obj = references_.back();
            references_.pop_back();
            objc_release(obj);
            flushHandedOver();
        }
    }

    std::vector<id> references_;
    std::vector<Pool> pools_;
    id handedOver_ = nullptr;
};

thread_local bool ThreadPools::ended = false;
thread_local ThreadPools threadPools;

// Code can still run on a thread after its pools were drained and destroyed
// (the destructor of a thread_local made before them, or of a static at the
// end of the main thread) and may push a pool there. Such pools get a new
// stack of their own, which goes away with the last of them.
thread_local ThreadPools* latePools = nullptr;

// This thread's pools, or null when its own are gone and no late pool is
// pushed: a reference handed to no pool is then released at once.
ThreadPools* currentPools() { return ThreadPools::ended ? latePools : &threadPools; }

}  // namespace

// The pools that are to hold a reference given up for deferred release, or
// null when none will: an immortal object has no reference to hold, and once
// the thread's pools are gone the reference is released at once.
static ThreadPools* poolsToHold(id obj) {
    if (objc_retainCount(obj) == UINTPTR_MAX) {
        return nullptr;
    }
    ThreadPools* pools = currentPools();
    if (pools == nullptr) {
        objc_release(obj);
    }
    return pools;
}

id objc_autorelease(id obj) {
    if (obj == nullptr) {
        return nullptr;
    }
    notify(objc_operation::autorelease, obj);
    if (ThreadPools* pools = poolsToHold(obj)) {
        pools->add(obj);
    }
    return obj;
}

id objc_autoreleaseReturnValue(id obj) {
    if (obj == nullptr) {
        return nullptr;
    }
    notify(objc_operation::autoreleaseReturnValue, obj);
    if (ThreadPools* pools = poolsToHold(obj)) {
        pools->handOver(obj);
    }
    return obj;
}

id objc_retainAutoreleasedReturnValue(id obj) {
    if (obj == nullptr) {
        return nullptr;
    }
    notify(objc_operation::retainAutoreleasedReturnValue, obj);
    ThreadPools* pools = currentPools();
    if (pools != nullptr && pools->claim(obj)) {
        return obj;
    }
    return objc_retain(obj);
}

void* objc_autoreleasePoolPush() {
    if (ThreadPools::ended && latePools == nullptr) {
        latePools = new ThreadPools;
    }
    return currentPools()->push();
}

void objc_autoreleasePoolPop(void* token) {
    ThreadPools* pools = currentPools();
    if (pools == nullptr) {
        notify(objc_operation::poolPop, nullptr, nullptr, token);
        ThreadPools::notLive(token);
    }
    pools->pop(token);
    if (pools == latePools && pools->depth() == 0) {
        latePools = nullptr;
        delete pools;
    }
}

std::size_t objc_autoreleasePoolDepth() noexcept {
    ThreadPools* pools = currentPools();
    return pools == nullptr ? 0 : pools->depth();
}

std::size_t objc_autoreleasePoolPendingCount() noexcept {
    ThreadPools* pools = currentPools();
    return pools == nullptr ? 0 : pools->pending();
}
