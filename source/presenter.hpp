// Presenter: hands one connection's pictures and sound to the host on the host's clock.
//
// The decoder gives pictures and sound with the phone's timestamps. The host shows a picture of
// this unbuffered source at its next render tick after the picture was handed over, whatever
// its timestamp; it plays sound by sample count from where the first block was placed. Handed
// over as they are, picture and sound would sit wherever the first sound block's arrival put
// them, and drift apart at the rate at which the phone's clock differs from ours. So the
// Presenter
//   - maps the phone's clock onto the host's (ClockRecovery, fed with every packet as it is read);
//   - measures how long after the phone's instant each picture is shown: the mapped instant to
//     the render tick after the picture was handed over (decode, hand-over, wait for the tick);
//   - places the sound that much after its own phone instant, resampled so that its sample
//     count follows the host's clock (AudioRetimer), and never earlier than sound usually
//     arrives, so that the host does not have to wait for it.
// A beep and a flash made at the same phone instant then come out together in the host's
// output, from the first second to the third hour.
//
// One per connection, on the capture worker's thread only; it takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include <obs.h>

#include "stream/audio_retimer.hpp"
#include "stream/clock_recovery.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"

namespace orvanto {

class Presenter {
public:
    explicit Presenter(obs_source_t* source);
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Every packet, as soon as it has been read, with the host's time (os_gettime_ns) of then.
    // Returns how late it was read against the phone clock's mapping, in ns (0 for packets
    // without a meaningful timestamp).
    int64_t packet_read(const tarvi::Packet& packet, uint64_t arrival_ns);

    // Sinks for this connection's Decoder; they call back into this Presenter, which must
    // outlive the Decoder.
    tarvi::Decoder::FrameSink frame_sink();
    tarvi::Decoder::AudioSink audio_sink();

    // The delay after the mapped phone instant at which pictures show and sound plays, in ns.
    int64_t delay_ns() const;

private:
    void present_frame(const obs_source_frame& frame);
    void present_audio(const obs_source_audio& audio);
    // The host's time of the render tick that will show a picture handed over at `handed_ns`.
    uint64_t next_tick(uint64_t handed_ns) const;

    obs_source_t* const source_;
    tarvi::ClockRecovery clock_;
    tarvi::AudioRetimer retimer_;
    uint64_t arrival_ns_ = 0; // of the packet being consumed
    // Recent pictures' delays (tick that shows them minus their mapped instant) and sound
    // blocks' arrival delays, in ns; ring buffers.
    std::vector<int64_t> picture_delays_;
    std::size_t next_picture_ = 0;
    std::vector<int64_t> sound_delays_;
    std::size_t next_sound_ = 0;
    std::vector<int64_t> scratch_;
    int64_t picture_delay_ns_ = 0;
    int64_t sound_arrival_ns_ = 0;
};

} // namespace orvanto
