// A small property-list layer on libplist's C API.
//
// `Plist` owns one root node (and so its whole tree) and is move-only. `View` borrows a node of
// some tree and never frees it; it is only valid while its owning `Plist` lives. Lookups never
// fail loudly: a missing key, a lookup on a null view, or a value of an unexpected type all give
// a null view or an empty optional, so hostile input can make a value "missing" but never crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace tarvi::plist {

struct NodeDeleter {
    void operator()(plist_t node) const noexcept;
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

class View {
public:
    View() = default;
    explicit View(plist_t node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    plist_t get() const { return node_; }

    bool is_dict() const;
    bool is_array() const;
    bool is_string() const;
    bool is_integer() const;

    // The value under `key` when this is a dictionary that holds it; a null view otherwise.
    View operator[](std::string_view key) const;

    // True only for a string node whose UTF-8 bytes equal `text` exactly.
    bool string_equals(std::string_view text) const;
    // The UTF-8 text of a string node; empty optional for any other node.
    [[nodiscard]] std::optional<std::string> string() const;
    // An integer node's value when it fits the type; empty optional for other nodes and for
    // values out of range (a value is never silently truncated).
    [[nodiscard]] std::optional<uint32_t> uint32() const;
    [[nodiscard]] std::optional<int32_t> int32() const;

    // Arrays: number of items (0 for anything else) and the item at `index` (null view when out
    // of range or not an array). Items are visited in order.
    std::size_t size() const;
    View at(std::size_t index) const;

private:
    plist_t node_ = nullptr;
};

class Plist {
public:
    Plist() = default;
    explicit Plist(plist_t owned) : node_(owned) {}

    // The deepest nesting of arrays and dictionaries that `parse` accepts. libplist frees, copies
    // and reads binary lists recursively, one stack frame per level, so a hostile document could
    // otherwise exhaust the stack of the calling thread.
    static constexpr std::size_t MAX_DEPTH = 100;

    static Plist new_dict();
    // Parses XML or binary property lists (the format is detected), nothing else: no JSON or
    // OpenStep text, which newer libplist versions would read too. An empty Plist on failure.
    // Refused as well: nesting deeper than MAX_DEPTH, and binary lists that are cyclic or whose
    // shared references would expand to more nodes than the input has bytes.
    [[nodiscard]] static Plist parse(const void* data, std::size_t size);

    explicit operator bool() const { return node_ != nullptr; }
    plist_t get() const { return node_.get(); }
    View view() const { return View(node_.get()); }
    View operator[](std::string_view key) const { return view()[key]; }

    // A deep copy; an empty Plist when this one is empty.
    [[nodiscard]] Plist copy() const;

    // Dictionary setters; each replaces any earlier value under the key. No-ops unless a dict.
    void set_string(std::string_view key, std::string_view value);
    void set_uint(std::string_view key, uint64_t value);
    void set(std::string_view key, Plist value);

    // XML property list 1.0 text of the tree; empty optional on failure.
    [[nodiscard]] std::optional<std::string> to_xml() const;

private:
    NodePtr node_;
};

} // namespace tarvi::plist
