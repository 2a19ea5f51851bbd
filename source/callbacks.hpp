// The host callbacks of the "Orvanto" source type, which the module registers.
#pragma once

#include <obs.h>

namespace tarvi {

void* create(obs_data_t* settings, obs_source_t* source);
void update(void* data, obs_data_t* settings);
void destroy(void* data);
obs_properties_t* properties(void* data);
// Called on the graphics thread at every render tick, after the host took this source's newest
// picture for the tick.
void video_tick(void* data, float seconds);

} // namespace tarvi
