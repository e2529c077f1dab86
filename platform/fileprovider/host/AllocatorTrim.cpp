#include "platform/fileprovider/host/AllocatorTrim.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskPool.h"

namespace nimbuscrate::fp::host {
namespace {

// The pending trim's worker ends soon after it: an idle daemon holds no thread for it.
constexpr std::chrono::milliseconds kWorkerIdleExit{1'000};

}  // namespace

AllocatorTrim::AllocatorTrim(Options options)
    : options_(std::move(options)), worker_(std::make_unique<TaskPool>(1, "fp-trim", kWorkerIdleExit)) {}

AllocatorTrim::~AllocatorTrim() { worker_->shutdown(); }

void AllocatorTrim::boundArenas() {
    // A bound set in the environment (MALLOC_ARENA_MAX, which the allocator
    // read at the start) stays.
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    ::mallopt(M_ARENA_MAX, kArenas);
}

void AllocatorTrim::workBegan() {
    std::lock_guard lock(mutex_);
    ++active_;
    ++began_;
}

void AllocatorTrim::workEnded() {
    {
        std::lock_guard lock(mutex_);
        --active_;
        // A pending trim sees this end through began_ (its pause starts again).
        if (active_ > 0 || pending_) return;
        pending_ = true;
    }
    if (!worker_->submit([this](std::stop_token stop) { trimWhenQuiet(stop); })) {
        std::lock_guard lock(mutex_);
        pending_ = false;
    }
}

void AllocatorTrim::trimWhenQuiet(std::stop_token stop) {
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        seen = began_;
    }
    for (;;) {
        const bool slept = options_.clock->sleepFor(Clock::Duration(options_.quietSeconds), stop);
        std::lock_guard lock(mutex_);
        // Stopped, or work runs again: its end asks for the next trim.
        if (!slept || active_ > 0) {
            pending_ = false;
            return;
        }
        if (began_ == seen) {
            pending_ = false;  // an end from now on asks for a trim of its own
            break;
        }
        seen = began_;  // work began and ended within the pause: a whole pause after it
    }
    options_.trim();
    std::lock_guard lock(mutex_);
    ++trims_;
}

bool AllocatorTrim::trimPending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::uint64_t AllocatorTrim::trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
}

void AllocatorTrim::waitIdle() { worker_->waitIdle(); }

AllocatorTrim& AllocatorTrim::shared() {
    static AllocatorTrim instance(Options{&Clock::system(), kQuietSeconds, [] { ::malloc_trim(0); }});
    return instance;
}

}  // namespace nimbuscrate::fp::host
