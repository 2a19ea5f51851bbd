// orvanto-doctor's two ways of saying what it found: one JSON object for programs, a short
// checklist for a person. Serial numbers come from the daemon and are escaped in both.
#pragma once

#include <string>
#include <string_view>

#include "tools/doctor/diagnosis.hpp"

namespace tarvi::doctor {

// `text` as a JSON string, quotes included: UTF-8 kept, every byte that is not part of valid
// UTF-8 replaced by U+FFFD, quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text);

// `text` safe to print on a terminal: valid UTF-8 kept, control characters and invalid bytes
// written as \xNN.
std::string printable(std::string_view text);

// Exactly one JSON object: verdict, reason, address, phones and, once streaming, stream.
std::string to_json(const Report& report);

// The checklist, each failed step with the next thing to try.
std::string to_text(const Report& report, const Options& options);

} // namespace tarvi::doctor
