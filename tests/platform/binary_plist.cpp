/*
 * Builds binary property lists byte by byte. binary_plist writes the "bplist00" header, then each
 * object in order while recording where it starts, then a table of those starting offsets, then a
 * 32-byte trailer that locates the table and the root. binary_chain, binary_cycle and
 * binary_doubling only fill in BinaryObject lists and hand them to binary_plist.
 */
#include "tests/platform/binary_plist.hpp"

namespace platformtest {

namespace {

// Writes the low `bytes` bytes of `value`, most significant first; for example, value 0x0102 with
// 4 bytes gives 00 00 01 02.
void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A marker with a count: small counts sit in the low nibble, larger ones follow as an integer.
void put_marker(std::vector<uint8_t>& out, uint8_t kind, uint64_t count) {
    // With kind 0xA0, a count of 3 gives the single byte 0xA3; a count of 20 gives 0xAF, 0x13 and
    // then eight bytes ending in 0x14.
    if (count < 15) {
        out.push_back(static_cast<uint8_t>(kind | count));
    } else {
        out.push_back(static_cast<uint8_t>(kind | 0x0F));
        out.push_back(0x13); // an 8-byte integer follows
        put_be(out, count, 8);
    }
}

} // namespace

std::vector<uint8_t> binary_plist(const std::vector<BinaryObject>& objects, uint64_t root) {
    // Every reference and every offset takes four bytes whatever the object count; the trailer
    // records both sizes.
    constexpr int REF = 4, OFFSET = 4;
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const BinaryObject& object : objects) {
        offsets.push_back(out.size());
        if (object.array) {
            put_marker(out, 0xA0, object.refs.size());
            for (const uint64_t ref : object.refs)
                put_be(out, ref, REF);
        } else {
            put_marker(out, 0x50, object.text.size());
            out.insert(out.end(), object.text.begin(), object.text.end());
        }
    }
    // The offset table starts here, and the trailer stores this position.
    const uint64_t table = out.size();
    for (const uint64_t offset : offsets)
        put_be(out, offset, OFFSET);
    // Trailer: six zero bytes, the offset and reference sizes, then the object count, the root
    // index and the table position, eight bytes each.
    out.insert(out.end(), 6, 0);
    out.push_back(OFFSET);
    out.push_back(REF);
    put_be(out, objects.size(), 8);
    put_be(out, root, 8);
    put_be(out, table, 8);
    return out;
}

std::vector<uint8_t> binary_chain(std::size_t depth) {
    // There are depth + 1 objects, and array i refers to i + 1; for depth 2 that gives [1], [2],
    // "leaf".
    std::vector<BinaryObject> objects(depth + 1);
    for (std::size_t i = 0; i < depth; ++i) {
        objects[i].array = true;
        objects[i].refs = {i + 1};
    }
    objects[depth].text = "leaf";
    return binary_plist(objects);
}

std::vector<uint8_t> binary_cycle() {
    std::vector<BinaryObject> objects(1);
    objects[0].array = true;
    // Index 0 is both this array's only element and the default root.
    objects[0].refs = {0};
    return binary_plist(objects);
}

std::vector<uint8_t> binary_doubling(std::size_t levels) {
    std::vector<BinaryObject> objects(levels + 1);
    for (std::size_t i = 0; i < levels; ++i) {
        objects[i].array = true;
        // Both references point to the same next object, so the file holds levels + 1 objects
        // while the expanded tree doubles at every level.
        objects[i].refs = {i + 1, i + 1};
    }
    objects[levels].text = "x";
    return binary_plist(objects);
}

} // namespace platformtest
