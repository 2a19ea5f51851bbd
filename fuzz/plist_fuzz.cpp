// The property-list layer on arbitrary XML and binary property lists: parse, then every lookup
// the multiplexer client makes, on every node of the tree; then a copy, the XML writer and the
// setters.
//
// Besides the sanitizers: lookups agree with the tree (a key finds its own value, an index its
// own item, a key holding a NUL byte finds nothing), and a tree written as XML reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/plist.hpp"

namespace {

using tarvi::plist::Plist;
using tarvi::plist::View;

// The keys the multiplexer client looks up.
constexpr std::string_view KEYS[] = {"DeviceList", "Properties", "ConnectionType", "SerialNumber",
                                     "DeviceID",   "Number",     "MessageType"};

void visit_scalar(View node) {
    if (const std::optional<std::string> text = node.string()) {
        FUZZ_CHECK(node.is_string() && node.string_equals(*text));
        FUZZ_CHECK(!node.string_equals(*text + "x"));
    } else {
        FUZZ_CHECK(!node.is_string() && !node.string_equals(""));
    }
    const std::optional<uint32_t> unsigned_value = node.uint32();
    const std::optional<int32_t> signed_value = node.int32();
    FUZZ_CHECK(node.is_integer() || (!unsigned_value && !signed_value));
    if (unsigned_value && *unsigned_value <= uint32_t{std::numeric_limits<int32_t>::max()})
        FUZZ_CHECK(signed_value && static_cast<uint32_t>(*signed_value) == *unsigned_value);
}

// Visits every node below `root` without recursion; returns the dictionary keys seen.
std::vector<std::string> walk(View root) {
    std::vector<std::string> keys;
    std::vector<View> pending{root};
    while (!pending.empty()) {
        const View node = pending.back();
        pending.pop_back();
        visit_scalar(node);
        for (std::string_view key : KEYS)
            FUZZ_CHECK(!node[key] || node.is_dict());
        FUZZ_CHECK(!node[std::string_view("Device\0ID", 9)]);
        if (node.is_dict()) {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node.get(), &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node.get(), iterator, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                // Every key finds a value (with duplicate keys, not always this one).
                const View found = node[key];
                FUZZ_CHECK(found.get() != nullptr);
                if (keys.size() < 64)
                    keys.emplace_back(key);
                std::free(key);
                pending.push_back(View(value));
            }
            std::free(iterator);
        }
        const std::size_t items = node.size();
        FUZZ_CHECK(node.is_array() || items == 0);
        for (std::size_t i = 0; i < items; ++i) {
            const View item = node.at(i);
            FUZZ_CHECK(item.get() != nullptr);
            pending.push_back(item);
        }
        FUZZ_CHECK(!node.at(items));
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Plist tree = Plist::parse(data, size);
    if (!tree)
        return 0;
    const std::vector<std::string> keys = walk(tree.view());

    // A copy writes the same XML as the original, and that XML is accepted in turn.
    Plist copy = tree.copy();
    const std::optional<std::string> xml = tree.to_xml();
    FUZZ_CHECK(copy && xml.has_value() && copy.to_xml() == xml);
    FUZZ_CHECK(Plist::parse(xml->data(), xml->size()).get() != nullptr);

    // The setters on the copy, with some of the document's own keys.
    for (std::size_t i = 0; i < keys.size() && i < 4; ++i) {
        const std::string& key = keys[i];
        copy.set_string(key, key);
        copy.set_uint(key, key.size());
        copy.set(key, tree.copy());
        FUZZ_CHECK(!copy.view().is_dict() || copy[key]);
    }
    return 0;
}
