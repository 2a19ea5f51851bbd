// HostOutput: a connection's pictures and sound handed to the libobs source.
//
// Converts the pipeline's pictures and sound blocks into libobs's records and outputs them on
// the source, then stores the number of the picture it handed over, under the Source's lock, so
// that `video_tick` can tell which picture a render tick showed.
#pragma once

#include <obs.h>

#include "stream/pipeline.hpp"

namespace tarvi {

struct Source;

// libobs's record of a picture: NV12, BT.709 video range, with `timestamp`. Its planes point
// into `picture`'s.
obs_source_frame host_frame(const Picture& picture, HostTime timestamp);

class HostOutput final : public PipelineOutput {
public:
    explicit HostOutput(Source& self) : self_(self) {}

    void show(const Picture& picture, HostTime timestamp, uint64_t number) override;
    void play(const SoundBlock& sound, HostTime timestamp) override;

private:
    Source& self_;
};

} // namespace tarvi
