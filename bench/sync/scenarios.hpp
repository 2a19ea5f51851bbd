// Scenario runs of orvanto-bench-sync: a phone whose timestamps misbehave, one way per run (a
// jump, a step, an outlier, a configuration stamped 0, a pause, a hold-up, a fast or slow clock,
// one stream only), at 720p30 for SCENARIO_S with the event at EVENT_S.
#pragma once

#include "bench/sync/harness.hpp"

#include <functional>
#include <string>
#include <vector>

namespace syncbench {

inline constexpr double EVENT_S = 8;
inline constexpr double SCENARIO_S = 25;

// A scenario run: 1280x720 at 30 fps for SCENARIO_S, the phone changed by `tweak`, reported by
// `report`.
Run scenario_run(const std::string& key, const std::string& what,
                 std::function<void(sim::PhoneOptions&)> tweak, ScenarioReport report);

// The scenarios of misbehaving timestamps, each reported with the offset's median from 2 s after
// the event (after the pause's end) and before it, the silence put in, and the pictures shown.
void add_timestamp_scenarios(std::vector<Run>& runs);

} // namespace syncbench
