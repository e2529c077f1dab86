#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace nimbuscrate {
class Clock;
class TaskPool;
}  // namespace nimbuscrate

namespace nimbuscrate::fp::host {

// The daemon's allocator. Left alone, it gives each thread that meets a
// locked arena a new one, up to eight a core, and each arena keeps what its
// threads freed: after a burst of uploads on dozens of workers the daemon
// holds far more than it uses. boundArenas() (at the daemon's start) caps
// the arenas; an AllocatorTrim hands the memory freed but kept back to the
// system once the work it is told of has ended and nothing began again for a
// quiet pause: once for each time the work drains, never per request.
//
// Lock: `mutex_` guards the counts below; nothing else is taken under it,
// and the trim never runs under it.
class AllocatorTrim {
public:
    // Arenas the daemon's allocator may hold (the main one included).
    static constexpr int kArenas = 2;
    // Seconds the work must stay ended before the trim.
    static constexpr double kQuietSeconds = 2.0;

    struct Options {
        Clock* clock = nullptr;
        double quietSeconds = kQuietSeconds;
        // Hands the freed memory back (malloc_trim(0) in the daemon).
        std::function<void()> trim;
    };

    explicit AllocatorTrim(Options options);
    ~AllocatorTrim();  // waits for a pending trim's pause to end (or stops it)
    AllocatorTrim(const AllocatorTrim&) = delete;
    AllocatorTrim& operator=(const AllocatorTrim&) = delete;

    // Caps the process's allocator arenas at kArenas (M_ARENA_MAX): arenas
    // made already stay, no more are made. A MALLOC_ARENA_MAX of the
    // environment is left to rule instead.
    static void boundArenas();

    // Work began (a write queue has an item running) / ended (it has none
    // again). Each began is matched by one ended, in any order between
    // threads. When no work is left, a trim follows the quiet pause, unless
    // work began meanwhile.
    void workBegan();
    void workEnded();

    // Whether a trim waits for its pause.
    bool trimPending() const;
    // Trims done so far.
    std::uint64_t trims() const;
    // Blocks until no trim is pending.
    void waitIdle();

    // The process's own: the system clock and malloc_trim(0).
    static AllocatorTrim& shared();

private:
    // The pending trim: waits for the pause after the last end, then trims
    // when nothing runs.
    void trimWhenQuiet(std::stop_token stop);

    Options options_;
    mutable std::mutex mutex_;
    std::int64_t active_ = 0;    // work begun and not yet ended
    std::uint64_t began_ = 0;    // counts workBegan
    bool pending_ = false;       // a trim waits for its pause
    std::uint64_t trims_ = 0;
    std::unique_ptr<TaskPool> worker_;  // the pending trim's thread, only while one waits
};

}  // namespace nimbuscrate::fp::host
