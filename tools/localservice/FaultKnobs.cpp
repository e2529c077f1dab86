/*
 * Keeps the faults a test sets per route and turns every knob that matches a request into one
 * FaultPlan, all under a single mutex. Counted knobs (reply overrides, connection drops and range
 * faults) give one use per request, in the order they were set, and are erased once spent.
 * Matching delays add up, matching holds all gather into the plan, and for slow bodies and reply
 * stalls the last matching knob wins. A HoldGate is where a request blocks: it counts arrivals and
 * holds callers until the test opens it, and clear() opens every gate so no request stays blocked.
 */
#include "tools/localservice/FaultKnobs.h"

#include <algorithm>

#include "tools/localservice/HttpExchange.h"

namespace nimbuscrate::localservice {

namespace {

// A counted knob with calls left (kEveryCall never runs out).
bool usesLeft(int remaining) { return remaining > 0 || remaining == FaultKnobs::kEveryCall; }

// Leaves kEveryCall (negative) untouched, so it never runs out; a knob set with times 2 goes 2, 1,
// 0 and is then erased by the usesLeft checks in planFor.
void useOnce(int& remaining) {
    if (remaining > 0) --remaining;
}

}  // namespace

// An empty method or host matches anything, and the path test is a plain prefix compare, so an
// empty pathPrefix matches every path and "/dav" also matches "/davx". substr clamps a path
// shorter than the prefix, which then just compares unequal.
bool Route::matches(std::string_view requestMethod, std::string_view requestHost, std::string_view path) const {
    if (!method.empty() && !equalsIgnoringCase(method, requestMethod)) return false;
    if (!host.empty() && !equalsIgnoringCase(host, requestHost)) return false;
    return path.substr(0, pathPrefix.size()) == pathPrefix;
}

void HoldGate::open() {
    {
        // The flag is set under the lock but waiters are notified after it is released; waiters
        // test open_ in their predicate, so a wakeup that comes early is not lost.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

bool HoldGate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t HoldGate::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

bool HoldGate::waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns true at once if the count was already reached, and false if the timeout passes with
    // fewer arrivals.
    return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

void HoldGate::pass() {
    // Notifies before waiting so a test blocked in waitForArrivals sees the new count; the wait
    // releases the mutex, so open() and arrivals() still run while requests are held. An open gate
    // only counts the arrival.
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
}

void FaultKnobs::overrideReply(Route route, ReplyOverride reply, int times) {
    // A zero or negative count other than kEveryCall adds no knob, since it could never fire.
    if (times <= 0 && times != kEveryCall) return;
    std::lock_guard lock(mutex_);
    replies_.push_back({std::move(route), std::move(reply), times});
}

void FaultKnobs::delay(Route route, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // A delay replaces any earlier one whose route has all three fields equal, so a zero or
    // negative delay just removes it.
    std::erase_if(delays_, [&](const DelayKnob& knob) {
        return knob.route.method == route.method && knob.route.host == route.host &&
               knob.route.pathPrefix == route.pathPrefix;
    });
    if (delay.count() > 0) delays_.push_back({std::move(route), delay});
}

std::shared_ptr<HoldGate> FaultKnobs::hold(Route route, bool afterHandling) {
    // The gate is shared so the test keeps it after clear() drops the knob.
    auto gate = std::make_shared<HoldGate>();
    std::lock_guard lock(mutex_);
    holds_.push_back({std::move(route), gate, afterHandling});
    return gate;
}

void FaultKnobs::dropConnection(Route route, int times) {
    if (times <= 0 && times != kEveryCall) return;
    std::lock_guard lock(mutex_);
    drops_.push_back({std::move(route), times});
}

void FaultKnobs::slowBody(Route route, std::size_t chunkBytes, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    // A chunk size of 0 is raised to 1 so the write loop always moves forward.
    slows_.push_back({std::move(route), std::max<std::size_t>(chunkBytes, 1), pause});
}

void FaultKnobs::rangeFault(Route route, RangeFault fault, int times) {
    if (times <= 0 && times != kEveryCall) return;
    std::lock_guard lock(mutex_);
    ranges_.push_back({std::move(route), fault, times});
}

std::shared_ptr<HoldGate> FaultKnobs::stallBody(Route route, std::size_t afterBytes) {
    auto gate = std::make_shared<HoldGate>();
    std::lock_guard lock(mutex_);
    stalls_.push_back({std::move(route), gate, afterBytes});
    return gate;
}

std::shared_ptr<HoldGate> FaultKnobs::stallRequestBody(Route route, std::size_t afterBytes) {
    auto gate = std::make_shared<HoldGate>();
    std::lock_guard lock(mutex_);
    requestStalls_.push_back({std::move(route), gate, afterBytes});
    return gate;
}

std::pair<std::shared_ptr<HoldGate>, std::size_t> FaultKnobs::requestBodyStallFor(std::string_view method,
                                                                                  std::string_view host,
                                                                                  std::string_view path) {
    std::lock_guard lock(mutex_);
    // The first matching stall is used; later ones for the same request are not.
    for (const auto& knob : requestStalls_) {
        if (knob.route.matches(method, host, path)) return {knob.gate, knob.afterBytes};
    }
    return {nullptr, 0};
}

void FaultKnobs::clear() {
    // Gates are opened only after mutex_ is released, so the registry's lock is not held while
    // threads blocked at the gates wake; the swapped-out knobs keep the gates alive until then.
    std::vector<HoldKnob> holds;
    std::vector<StallKnob> stalls;
    std::vector<StallKnob> requestStalls;
    {
        std::lock_guard lock(mutex_);
        replies_.clear();
        delays_.clear();
        holds.swap(holds_);
        drops_.clear();
        slows_.clear();
        ranges_.clear();
        stalls.swap(stalls_);
        requestStalls.swap(requestStalls_);
    }
    for (auto& knob : holds) knob.gate->open();
    for (auto& knob : stalls) knob.gate->open();
    for (auto& knob : requestStalls) knob.gate->open();
}

FaultPlan FaultKnobs::planFor(std::string_view method, std::string_view host, std::string_view path) {
    FaultPlan plan;
    std::lock_guard lock(mutex_);
    // Counted knobs are used in the order they were set; one of each kind per call.
    for (auto& knob : drops_) {
        if (usesLeft(knob.remaining) && knob.route.matches(method, host, path)) {
            useOnce(knob.remaining);
            plan.dropConnection = true;
            break;
        }
    }
    std::erase_if(drops_, [](const DropKnob& knob) { return !usesLeft(knob.remaining); });
    // A dropped connection gets no reply, so a reply override is not spent on it.
    if (!plan.dropConnection) {
        for (auto& knob : replies_) {
            if (usesLeft(knob.remaining) && knob.route.matches(method, host, path)) {
                useOnce(knob.remaining);
                plan.reply = knob.reply;
                break;
            }
        }
        std::erase_if(replies_, [](const ReplyKnob& knob) { return !usesLeft(knob.remaining); });
    }
    // Delays sum: matching knobs of 100 ms and 50 ms give a 150 ms delay.
    for (const auto& knob : delays_) {
        if (knob.route.matches(method, host, path)) plan.delay += knob.delay;
    }
    for (const auto& knob : holds_) {
        // Gates set with afterHandling go to replyGates and are passed after routing; the rest
        // before it.
        if (knob.route.matches(method, host, path)) (knob.afterHandling ? plan.replyGates : plan.gates).push_back(knob.gate);
    }
    // Each later match overwrites the earlier, so the last slow-body knob set for a route wins.
    for (const auto& knob : slows_) {
        if (knob.route.matches(method, host, path)) {
            plan.slowChunkBytes = knob.chunkBytes;
            plan.slowPause = knob.pause;
        }
    }
    for (auto& knob : ranges_) {
        if (usesLeft(knob.remaining) && knob.route.matches(method, host, path)) {
            useOnce(knob.remaining);
            plan.rangeFault = knob.fault;
            break;
        }
    }
    std::erase_if(ranges_, [](const RangeKnob& knob) { return !usesLeft(knob.remaining); });
    // As with slow bodies, the last matching stall wins.
    for (const auto& knob : stalls_) {
        if (knob.route.matches(method, host, path)) {
            plan.stallGate = knob.gate;
            plan.stallAfterBytes = knob.afterBytes;
        }
    }
    return plan;
}

}  // namespace nimbuscrate::localservice
