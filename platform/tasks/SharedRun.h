#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/core/CancellationError.h"

namespace nimbuscrate {

// One operation that many calls want done, run one at a time and shared: a
// call is answered by a run that began after the call was made (so it sees
// everything that happened before it), and the calls made while a run is
// under way share the next one. A call that may take the run under way
// (`takeRunning`) is answered by that one instead. Runs belong to a key (a
// session, say): a run of one key answers no call of another.
//
// The run happens on the thread of one of the calls it answers, the others
// wait for it (their own stop request ends their wait with
// CancellationError; the run goes on). A run that ends because its own
// caller's stop was requested answers nobody else: those waiting begin
// another. Every other outcome, a result or an error, goes to every call the
// run answers.
//
// Any thread may call at any time. The mutex guards the state below and is
// never held while the operation runs.
template <typename Result>
class SharedRun {
public:
    using Body = std::function<Result(std::stop_token)>;

    Result run(const std::string& key, bool takeRunning, std::stop_token stop, const Body& body) {
        std::unique_lock lock(mutex_);
        // The run that answers this call: the next to begin, or the one under way.
        std::uint64_t answering = started_ + 1;
        if (takeRunning && running_ && runningKey_ == key) answering = started_;
        while (running_) {
            ++waiters_;
            // Woken when the run this call needs has ended, even when another
            // call has begun the next one since.
            const bool ended = ended_.wait(lock, stop, [&] { return !running_ || finished_ >= answering; });
            --waiters_;
            if (!ended) throw CancellationError();
            if (finished_ >= answering && finishedKey_ == key && !stopped_) return outcome();
            // The run it needed ended without an answer for it (stopped by
            // its own caller, or of another key): the run under way began
            // after it, so that one answers it; with none, it begins one.
            // (Waiting again on the ended run would wake at once, and spin
            // holding the lock the run under way needs to end.)
            if (finished_ >= answering) answering = running_ ? started_ : started_ + 1;
        }

        running_ = true;
        runningKey_ = key;
        const std::uint64_t number = ++started_;
        lock.unlock();
        std::exception_ptr failure;
        std::optional<Value> value;
        try {
            if constexpr (std::is_void_v<Result>) {
                body(stop);
                value.emplace();
            } else {
                value.emplace(body(stop));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        running_ = false;
        finished_ = number;
        finishedKey_ = key;
        failure_ = failure;
        value_ = std::move(value);
        stopped_ = failure && stop.stop_requested();
        ended_.notify_all();
        return outcome();
    }

    // The calls waiting for a run to end (for tests).
    std::size_t waiters() const {
        std::lock_guard lock(mutex_);
        return waiters_;
    }

private:
    struct Nothing {};
    using Value = std::conditional_t<std::is_void_v<Result>, Nothing, Result>;

    // The last run's outcome (mutex_ held).
    Result outcome() const {
        if (failure_) std::rethrow_exception(failure_);
        if constexpr (!std::is_void_v<Result>) return *value_;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ended_;  // a run ended
    bool running_ = false;
    std::string runningKey_;
    std::uint64_t started_ = 0;   // runs begun
    std::uint64_t finished_ = 0;  // the number of the last run that ended
    std::string finishedKey_;
    std::exception_ptr failure_;  // its error, or
    std::optional<Value> value_;  // its result
    bool stopped_ = false;        // it ended for its own caller's stop request
    std::size_t waiters_ = 0;
};

}  // namespace nimbuscrate
