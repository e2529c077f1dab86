#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "platform/core/CancellationError.h"

namespace nimbuscrate {

// At most `limit` holders of a slot at once: the others wait for one to be
// given back, in no set order. A stop request ends a wait with
// CancellationError. For bounding work that loads a shared resource (bulk
// transfers on the network) while the calls that run it may be many more.
// Any thread may use it; the mutex guards the count only and is never held
// while a slot is used.
class ConcurrencyLimit {
public:
    explicit ConcurrencyLimit(std::size_t limit) : limit_(limit) {
        if (limit == 0) throw std::invalid_argument("A concurrency limit needs at least one slot.");
    }
    ConcurrencyLimit(const ConcurrencyLimit&) = delete;
    ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

    // A slot, given back when the object goes.
    class Slot {
    public:
        explicit Slot(ConcurrencyLimit& limit) : limit_(&limit) {}
        Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (limit_) limit_->release();
        }

    private:
        ConcurrencyLimit* limit_;
    };

    // Waits for a free slot and takes it.
    Slot acquire(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait(lock, stop, [&] { return inUse_ < limit_; })) throw CancellationError();
        ++inUse_;
        return Slot(*this);
    }

    std::size_t inUse() const {
        std::lock_guard lock(mutex_);
        return inUse_;
    }

private:
    void release() {
        {
            std::lock_guard lock(mutex_);
            --inUse_;
        }
        freed_.notify_all();  // a waiter that was stopped meanwhile takes no notice from the others
    }

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable_any freed_;
    std::size_t inUse_ = 0;
};

}  // namespace nimbuscrate
