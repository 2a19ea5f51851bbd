/*
 * Escapes an RBSP into a NAL payload and back, and tests a payload for an escape byte.
 */
#include "tests/support/bit_writer.hpp"

namespace testsupport {

Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        // Example: 00 00 01 becomes 00 00 03 01; the count restarts so the inserted 03 is not
        // counted as a zero.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes unescape(const uint8_t* data, std::size_t size) {
    Bytes out;
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // An 03 after two zeros is dropped, whatever byte follows it.
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool contains_emulation_prevention(const Bytes& nal) {
    for (std::size_t i = 2; i < nal.size(); ++i) {
        if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3)
            return true;
    }
    return false;
}

} // namespace testsupport
