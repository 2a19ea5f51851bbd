/*
 * Keeps one process-wide nanosecond total for decoder sessions. TimedSession wraps a real decoder:
 * it starts the stopwatch at each decode or flush and adds the elapsed time when the call returns.
 * The inner decoder hands pictures out through PausingSink, which adds the time up to each handoff
 * and restarts the stopwatch only after the outer sink has returned. Both share the one `resumed`
 * time point that TimedSession owns, so the outer sink's time stays out of the total.
 */
#include "bench/stream/session_clock.hpp"

#include <chrono>

namespace streambench {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t spent_ns = 0; // the benchmark decodes on one thread

// Adds the time since `since`, then moves `since` to now, so consecutive calls never count the
// same span twice.
void add_since(Clock::time_point& since) {
    const Clock::time_point now = Clock::now();
    spent_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count());
    since = now;
}

// Stops the session's clock while the outer sink runs.
class PausingSink final : public tarvi::video::Sink {
public:
    // `clock` is TimedSession's `resumed`, shared so that both classes advance the same stopwatch.
    PausingSink(tarvi::video::Sink& to, Clock::time_point& clock) : outer(to), resumed(clock) {}

    // Counts the decoder's time up to the handoff, leaves out the outer sink's time and restarts
    // the stopwatch when the sink returns.
    void picture(const tarvi::video::Picture& picture, int64_t pts) override {
        add_since(resumed);
        outer.picture(picture, pts);
        resumed = Clock::now();
    }
    void failed(int32_t status, int64_t pts) override {
        add_since(resumed);
        outer.failed(status, pts);
        resumed = Clock::now();
    }

private:
    tarvi::video::Sink& outer;
    Clock::time_point& resumed;
};

class TimedSession final : public tarvi::video::Decoder {
public:
    explicit TimedSession(tarvi::video::Sink& to) : sink(to, resumed) {}

    // Opening and closing the decoder are not counted.
    bool open(const tarvi::video::Format& format, const tarvi::video::DecoderOptions& options) {
        inner = tarvi::video::Decoder::create(format, sink, options);
        return inner != nullptr;
    }

    // Resetting the stopwatch here drops any time between calls; the add after the call counts
    // what ran after the last picture handoff.
    int32_t decode(std::span<const uint8_t> access_unit, int64_t pts) override {
        resumed = Clock::now();
        const int32_t result = inner->decode(access_unit, pts);
        add_since(resumed);
        return result;
    }
    void set_effort(tarvi::video::Effort effort) override { inner->set_effort(effort); }
    void flush() override {
        resumed = Clock::now();
        inner->flush();
        add_since(resumed);
    }

private:
    Clock::time_point resumed{};
    PausingSink sink;
    std::unique_ptr<tarvi::video::Decoder> inner; // last: goes before the sink it calls
};

} // namespace

// The total only grows, so the time of any span is the difference of two readings.
uint64_t session_nanoseconds() {
    return spent_ns;
}

// Returns null when the inner decoder cannot be created, as a failed Decoder::create would.
std::unique_ptr<tarvi::video::Decoder> timed_session(const tarvi::video::Format& format,
                                                     tarvi::video::Sink& sink,
                                                     const tarvi::video::DecoderOptions& options) {
    auto session = std::make_unique<TimedSession>(sink);
    if (!session->open(format, options))
        return nullptr;
    return session;
}

} // namespace streambench
