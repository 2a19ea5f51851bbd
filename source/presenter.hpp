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
//     the render tick that took it (decode, hand-over, wait for the tick), which the source's
//     `video_tick` reports back;
//   - places the sound that much after its own phone instant, resampled so that its sample
//     count follows the host's clock (AudioRetimer). Sound that arrives after its place (a
//     microphone block is sent when it is full) is what the host's audio buffering is for: it
//     raises that once, in the first second, and from then on mixes every block in its place.
// A beep and a flash made at the same phone instant then come out together in the host's
// output, from the first second to the third hour.
//
// One per connection, on the capture worker's thread only; it takes the Source's lock only to
// store the picture it handed over and to copy when the last one showed.
#pragma once

#include <cstdint>
#include <vector>

#include <obs.h>

#include "stream/audio_retimer.hpp"
#include "stream/clock_recovery.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"

namespace tarvi {

struct Source;

class Presenter {
public:
    explicit Presenter(Source& self);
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
    Source& self_;
    obs_source_t* const source_;
    uint64_t shown_seen_ = 0; // the Source's `shown` count last taken
    tarvi::ClockRecovery clock_;
    tarvi::AudioRetimer retimer_;
    // Recent pictures' delays (the tick that shows them minus their mapped instant), in ns; a
    // ring buffer.
    std::vector<int64_t> picture_delays_;
    std::size_t next_picture_ = 0;
    std::vector<int64_t> scratch_;
    int64_t picture_delay_ns_ = 0;
};

} // namespace tarvi
