// Restart scenarios of orvanto-bench-sync: the phone's capture stops for a moment and resumes on
// another footing (a new epoch, or a few hundred milliseconds off the clock; the two streams
// together or apart; with or without a new configuration), as when the user switches lens.
#pragma once

#include "bench/sync/harness.hpp"

#include <vector>

namespace syncbench {

// Each is reported from the resumption on: the offset's median from 1 s after it, the share of the
// pictures sent after it that OBS was handed, the silence beyond the phone's own gap and the
// "audio buffering" log lines.
void add_restart_scenarios(std::vector<Run>& runs);

} // namespace syncbench
