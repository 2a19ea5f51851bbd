// Phones for the simulator tests.
#pragma once

#include "tools/sim/simulator.hpp"

#include <cstdint>
#include <string>

namespace simtest {

// A 160x120 phone: quick to encode, enough to carry every packet kind.
inline tarvi::sim::PhoneOptions small_phone(const std::string& serial, uint32_t id) {
    tarvi::sim::PhoneOptions phone;
    phone.serial = serial;
    phone.id = id;
    phone.width = 160;
    phone.height = 120;
    return phone;
}

} // namespace simtest
