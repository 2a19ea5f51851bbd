// Instants on the phone's clock and on this computer's, as distinct types. The two clocks run at
// slightly different rates from unrelated origins, so an instant of one means nothing on the
// other: instants of the two cannot be compared, subtracted or assigned across (it does not
// compile), and only ClockRecovery turns a phone instant into a host instant. Both count
// nanoseconds in 64 bits; the host clock is the one libobs stamps frames and sound with
// (os_gettime_ns, CLOCK_MONOTONIC on Linux).
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvi {

using Nanoseconds = std::chrono::nanoseconds;

// A clock known only by its instants: `Tag` keeps the two apart.
template <typename Tag> struct TaggedClock {
    using duration = Nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<TaggedClock>;
    static constexpr bool is_steady = true;
};

using PhoneClock = TaggedClock<struct PhoneTag>;
using HostClock = TaggedClock<struct HostTag>;

using PhoneTime = PhoneClock::time_point;
using HostTime = HostClock::time_point;

// From and to the wire's and the host's unsigned nanosecond counts. Packet timestamps are below
// 2^63 and the host's monotonic clock counts from boot, so both fit the signed count.
constexpr PhoneTime phone_time(uint64_t ns) {
    return PhoneTime(Nanoseconds(static_cast<int64_t>(ns)));
}
constexpr HostTime host_time(uint64_t ns) {
    return HostTime(Nanoseconds(static_cast<int64_t>(ns)));
}
template <typename Clock>
constexpr uint64_t to_ns(std::chrono::time_point<Clock, Nanoseconds> instant) {
    return static_cast<uint64_t>(instant.time_since_epoch().count());
}

} // namespace tarvi
