// Hand-made binary property lists ("bplist00"), for shapes that no writer produces: nesting far
// beyond any real document, cycles, and references shared so often that expanding them explodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platformtest {

// One object of the list: an array of references to other objects, or an ASCII string.
struct BinaryObject {
    bool array = false;
    std::vector<uint64_t> refs; // object indices, for an array
    std::string text;           // for a string
};

// The list with `objects` in that order; object `root` is the top.
std::vector<uint8_t> binary_plist(const std::vector<BinaryObject>& objects, uint64_t root = 0);

// Arrays nested `depth` deep; the innermost one holds the string "leaf".
std::vector<uint8_t> binary_chain(std::size_t depth);
// An array that holds itself.
std::vector<uint8_t> binary_cycle();
// `levels` arrays, each holding the next one twice: 2^levels nodes once expanded.
std::vector<uint8_t> binary_doubling(std::size_t levels);

} // namespace platformtest
