#include "platform/plist.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace tarvi::plist {

namespace {

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using CMemory = std::unique_ptr<void, FreeDeleter>;

plist_type type_of(plist_t node) {
    return node ? plist_get_node_type(node) : PLIST_NONE;
}

bool is_container(plist_t node) {
    const plist_type type = type_of(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// A NUL-terminated copy of `text` for the C API; nothing when `text` holds a NUL byte, which the
// C API could not carry without cutting the text short.
std::optional<std::string> c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

// XML property lists: libplist parses them without recursion, but frees a tree, even the
// partial tree of a document that turns out to be malformed, one stack frame per level. So the
// nesting has to be bounded before libplist builds anything. This reads the text as a strict
// subset of XML and tracks the open elements, whatever their names; an end tag counts only when
// it names the innermost open element. Anything that two readers could split differently (a
// '>' inside a quoted value, markup inside a comment or character data, a document type with
// an internal subset, a '<' that starts no tag) is refused, so the bound holds however libplist
// reads the document.
bool xml_nesting_within(const char* text, std::size_t size, std::size_t limit) {
    constexpr auto npos = std::string_view::npos;
    const std::string_view doc(text, size);
    auto starts = [&](std::size_t at, std::string_view with) {
        return doc.compare(at, with.size(), with) == 0;
    };
    auto is_name_start = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
    };
    auto name_at = [&](std::size_t from, std::size_t end) {
        std::size_t stop = from;
        while (stop < end && doc[stop] != ' ' && doc[stop] != '\t' && doc[stop] != '\r' &&
               doc[stop] != '\n' && doc[stop] != '/')
            ++stop;
        return doc.substr(from, stop - from);
    };
    // The first '>' after `from`, provided that it lies outside quoted values and that no '<'
    // comes before it.
    auto tag_end = [&](std::size_t from) -> std::size_t {
        const std::size_t end = doc.find('>', from);
        if (end == npos)
            return npos;
        char quote = 0;
        for (std::size_t i = from; i < end; ++i) {
            const char c = doc[i];
            if (c == '<')
                return npos;
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            }
        }
        return quote ? npos : end;
    };
    // A section that ends at `terminator` and holds no markup.
    auto skip_section = [&](std::size_t from, std::string_view terminator) -> std::size_t {
        const std::size_t end = doc.find(terminator, from);
        if (end == npos || doc.substr(from, end - from).find('<') != npos)
            return npos;
        return end + terminator.size();
    };

    std::vector<std::string_view> open;
    std::size_t at = 0;
    while ((at = doc.find('<', at)) != npos) {
        if (starts(at, "<!--")) {
            at = skip_section(at + 4, "-->");
        } else if (starts(at, "<![CDATA[")) {
            at = skip_section(at + 9, "]]>");
        } else if (starts(at, "<?")) {
            const std::size_t end = tag_end(at + 2);
            at = end != npos && end >= at + 3 && doc[end - 1] == '?' ? end + 1 : npos;
        } else if (starts(at, "<!")) {
            const std::size_t end = tag_end(at + 2);
            at = end != npos && doc.substr(at, end - at).find('[') == npos ? end + 1 : npos;
        } else if (starts(at, "</")) {
            const std::size_t end = tag_end(at + 2);
            if (end == npos || open.empty())
                return false;
            const std::string_view name = name_at(at + 2, end);
            if (name.empty() || name != open.back() ||
                doc.substr(at + 2 + name.size(), end - at - 2 - name.size())
                        .find_first_not_of(" \t\r\n") != npos)
                return false;
            open.pop_back();
            at = end + 1;
        } else {
            if (at + 1 >= doc.size() || !is_name_start(doc[at + 1]))
                return false;
            const std::size_t end = tag_end(at + 1);
            if (end == npos)
                return false;
            if (doc[end - 1] != '/') {
                if (open.size() >= limit)
                    return false;
                open.push_back(name_at(at + 1, end));
            }
            at = end + 1;
        }
        if (at == npos)
            return false;
    }
    return true;
}

// Iterates the children of one container (array items in order, dictionary values).
class Children {
public:
    explicit Children(plist_t node) : node_(node) {
        if (type_of(node) == PLIST_DICT) {
            plist_dict_iter raw = nullptr;
            plist_dict_new_iter(node, &raw);
            dict_iter_.reset(raw);
        }
    }
    bool valid() const { return type_of(node_) != PLIST_DICT || dict_iter_ != nullptr; }
    plist_t next() {
        if (type_of(node_) == PLIST_ARRAY) {
            return index_ < plist_array_get_size(node_) ? plist_array_get_item(node_, index_++)
                                                        : nullptr;
        }
        plist_t value = nullptr;
        if (dict_iter_)
            plist_dict_next_item(node_, dict_iter_.get(), nullptr, &value);
        return value;
    }

private:
    plist_t node_;
    uint32_t index_ = 0;
    CMemory dict_iter_;
};

// True when no path from `root` passes through more than `limit` containers.
bool depth_within(plist_t root, std::size_t limit) {
    if (!is_container(root))
        return true;
    std::vector<Children> path;
    path.emplace_back(root);
    if (!path.back().valid())
        return false;
    while (!path.empty()) {
        plist_t child = path.back().next();
        if (!child) {
            path.pop_back();
        } else if (is_container(child)) {
            if (path.size() >= limit)
                return false;
            path.emplace_back(child);
            if (!path.back().valid())
                return false;
        }
    }
    return true;
}

// Binary property lists: libplist reads them recursively and expands every reference into its
// own node, so a crafted list could nest too deeply, loop, or blow up exponentially through
// shared references. This walks the object graph the way libplist will, without recursion, and
// accepts it only when it is acyclic, at most `limit` containers deep, and expands to no more
// nodes than the input has bytes.
class BinaryCheck {
public:
    BinaryCheck(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool acceptable(std::size_t depth_limit) {
        constexpr std::size_t HEADER = 8, TRAILER = 32;
        if (size_ < HEADER + TRAILER)
            return false;
        const std::size_t trailer = size_ - TRAILER;
        offset_size_ = data_[trailer + 6];
        ref_size_ = data_[trailer + 7];
        const uint64_t objects = big_endian(trailer + 8, 8);
        const uint64_t root = big_endian(trailer + 16, 8);
        table_ = big_endian(trailer + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            return false;
        if (table_ > trailer || objects > (trailer - table_) / offset_size_ || root >= objects)
            return false;
        objects_ = static_cast<std::size_t>(objects);

        // Per object: 0 unvisited, 1 on the current path, 2 done.
        std::vector<uint8_t> state(objects_, 0);
        std::vector<uint8_t> height(objects_, 0);
        std::vector<uint32_t> nodes(objects_, 0); // never above node_limit
        const uint64_t node_limit = std::min<uint64_t>(size_, UINT32_MAX);

        struct Frame {
            std::size_t object;
            std::size_t refs;  // offset of the first reference
            uint64_t count;    // number of references
            uint64_t next = 0; // index of the next reference to follow
            bool container = false;
            uint8_t height = 0; // containers on the deepest path below this object
            uint64_t nodes = 1;
        };
        std::vector<Frame> path;
        auto enter = [&](std::size_t object) {
            Frame frame{object, 0, 0};
            if (!references(object, frame.container, frame.refs, frame.count))
                return false;
            state[object] = 1;
            path.push_back(frame);
            return true;
        };
        if (!enter(static_cast<std::size_t>(root)))
            return false;
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == top.count) {
                const std::size_t object = top.object;
                state[object] = 2;
                height[object] = static_cast<uint8_t>(top.height + (top.container ? 1 : 0));
                nodes[object] = static_cast<uint32_t>(top.nodes);
                path.pop_back();
                if (!path.empty()) {
                    Frame& parent = path.back();
                    parent.height = std::max(parent.height, height[object]);
                    parent.nodes += nodes[object];
                    if (parent.nodes > node_limit)
                        return false;
                }
                continue;
            }
            const uint64_t child64 = big_endian(top.refs + top.next * ref_size_, ref_size_);
            ++top.next;
            if (child64 >= objects_)
                return false;
            const auto child = static_cast<std::size_t>(child64);
            if (state[child] == 1)
                return false; // a cycle
            if (state[child] == 2) {
                top.height = std::max(top.height, height[child]);
                top.nodes += nodes[child];
                if (path.size() + height[child] > depth_limit || top.nodes > node_limit)
                    return false;
                continue;
            }
            if (path.size() >= depth_limit && is_container_marker(child))
                return false;
            if (!enter(child))
                return false;
        }
        return true;
    }

private:
    uint64_t big_endian(std::size_t at, std::size_t bytes) const {
        uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = (value << 8) | data_[at + i];
        return value;
    }

    // The object's start, or nothing when its offset lies outside the objects' area.
    std::optional<std::size_t> object_start(std::size_t object) const {
        const uint64_t offset =
            big_endian(static_cast<std::size_t>(table_) + object * offset_size_, offset_size_);
        if (offset >= table_)
            return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    bool is_container_marker(std::size_t object) const {
        const auto start = object_start(object);
        if (!start)
            return true; // refused later anyway
        const uint8_t kind = data_[*start] >> 4;
        return kind == 0xA || kind == 0xC || kind == 0xD;
    }

    // The item count of the object whose marker is at `start` (array, set, dictionary or
    // string), and in `at` where its items begin. False when the count does not fit inside the
    // objects' area.
    bool item_count(std::size_t start, std::size_t& at, uint64_t& items) const {
        const std::size_t end = static_cast<std::size_t>(table_);
        at = start + 1;
        items = data_[start] & 0x0F;
        if (items == 0x0F) {
            // The item count follows as an integer object: marker 0x1n, then 2^n bytes.
            if (at >= end || (data_[at] >> 4) != 0x1 || (data_[at] & 0x0F) > 3)
                return false;
            const std::size_t bytes = std::size_t{1} << (data_[at] & 0x0F);
            ++at;
            if (bytes > end - at)
                return false;
            items = big_endian(at, bytes);
            at += bytes;
        }
        return true;
    }

    // False for a string (ASCII or UTF-16) that holds a zero character or does not fit inside
    // the objects' area; true for any other object. libplist keeps a UTF-16 string's NUL inside
    // its length, but copies the string only up to it, and asserts when it reads such a key.
    bool text_acceptable(std::size_t start) const {
        const uint8_t kind = data_[start] >> 4;
        if (kind != 0x5 && kind != 0x6)
            return true;
        std::size_t at = 0;
        uint64_t units = 0;
        if (!item_count(start, at, units))
            return false;
        const std::size_t unit = kind == 0x6 ? 2 : 1;
        if (units > (static_cast<std::size_t>(table_) - at) / unit)
            return false;
        for (std::size_t i = 0; i < units; ++i) {
            if (data_[at + i * unit] == 0 && data_[at + i * unit + unit - 1] == 0)
                return false;
        }
        return true;
    }

    // Whether the object is a container, where its references start and how many there are (0
    // for a scalar). False when the object does not fit inside the objects' area, and for a
    // string that text_acceptable refuses.
    bool references(std::size_t object, bool& container, std::size_t& refs, uint64_t& count) const {
        const auto start = object_start(object);
        if (!start)
            return false;
        const std::size_t end = static_cast<std::size_t>(table_);
        const uint8_t kind = data_[*start] >> 4;
        container = kind == 0xA || kind == 0xC || kind == 0xD;
        if (!container) {
            count = 0;
            return text_acceptable(*start);
        }
        std::size_t at = 0;
        uint64_t items = 0;
        if (!item_count(*start, at, items))
            return false;
        const uint64_t total = kind == 0xD ? items * 2 : items; // dictionaries: keys, then values
        if (items > (end - at) / ref_size_ || total > (end - at) / ref_size_)
            return false;
        refs = at;
        count = total;
        return true;
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
    uint64_t table_ = 0;
    std::size_t objects_ = 0;
};

} // namespace

void NodeDeleter::operator()(plist_t node) const noexcept {
    if (node)
        plist_free(node);
}

bool View::is_dict() const {
    return type_of(node_) == PLIST_DICT;
}
bool View::is_array() const {
    return type_of(node_) == PLIST_ARRAY;
}
bool View::is_string() const {
    return type_of(node_) == PLIST_STRING;
}
bool View::is_integer() const {
    return type_of(node_) == PLIST_UINT;
}

View View::operator[](std::string_view key) const {
    if (!is_dict())
        return View();
    const auto name = c_string(key);
    if (!name)
        return View();
    return View(plist_dict_get_item(node_, name->c_str()));
}

bool View::string_equals(std::string_view text) const {
    if (!is_string())
        return false;
    uint64_t length = 0;
    const char* bytes = plist_get_string_ptr(node_, &length);
    return bytes && length == text.size() && std::memcmp(bytes, text.data(), text.size()) == 0;
}

std::optional<std::string> View::string() const {
    if (!is_string())
        return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_string_ptr(node_, &length);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes, static_cast<std::size_t>(length));
}

// libplist keeps every integer as 64 bits without a sign; a negative number arrives as its
// two's complement ("<integer>-1</integer>" reads as 2^64 - 1).
std::optional<uint32_t> View::uint32() const {
    if (!is_integer())
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node_, &value);
    if (value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<int32_t> View::int32() const {
    if (!is_integer())
        return std::nullopt;
    uint64_t raw = 0;
    plist_get_uint_val(node_, &raw);
    const auto value = static_cast<int64_t>(raw);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::size_t View::size() const {
    return is_array() ? plist_array_get_size(node_) : 0;
}

View View::at(std::size_t index) const {
    if (index >= size())
        return View();
    return View(plist_array_get_item(node_, static_cast<uint32_t>(index)));
}

Plist Plist::new_dict() {
    return Plist(plist_new_dict());
}

Plist Plist::parse(const void* data, std::size_t size) {
    if (!data || size == 0 || size > std::numeric_limits<uint32_t>::max())
        return Plist();
    const auto* bytes = static_cast<const char*>(data);
    const auto length = static_cast<uint32_t>(size);
    // Bounded before libplist sees the input; the XML bound leaves room for the "plist" element
    // and a scalar inside the innermost container. XML allows no NUL character anywhere, and
    // libplist would keep one inside a string: its copy of such a string stops at the NUL but
    // keeps the whole length, so readers of the copy would run past its end.
    const bool binary = plist_is_binary(bytes, length) != 0;
    const bool bounded =
        binary ? BinaryCheck(static_cast<const uint8_t*>(data), size).acceptable(MAX_DEPTH)
               : std::memchr(bytes, 0, size) == nullptr &&
                     xml_nesting_within(bytes, size, MAX_DEPTH + 2);
    if (!bounded)
        return Plist();
    // The daemon speaks XML and binary lists only. The two parsers are called by name rather
    // than through plist_from_memory, which from libplist 2.3 on also reads JSON and OpenStep
    // text (and takes a fourth argument). From 2.3 on both return an error code; the root
    // stays null on failure in every version, so that is what is checked.
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(bytes, length, &root);
    else
        plist_from_xml(bytes, length, &root);
    Plist tree(root);
    if (!tree || !depth_within(root, MAX_DEPTH))
        return Plist();
    return tree;
}

Plist Plist::copy() const {
    return node_ ? Plist(plist_copy(node_.get())) : Plist();
}

void Plist::set_string(std::string_view key, std::string_view value) {
    if (!view().is_dict())
        return;
    const auto name = c_string(key);
    const auto text = c_string(value);
    if (!name || !text)
        return;
    if (plist_t item = plist_new_string(text->c_str()))
        plist_dict_set_item(node_.get(), name->c_str(), item);
}

void Plist::set_uint(std::string_view key, uint64_t value) {
    if (!view().is_dict())
        return;
    const auto name = c_string(key);
    if (!name)
        return;
    if (plist_t item = plist_new_uint(value))
        plist_dict_set_item(node_.get(), name->c_str(), item);
}

void Plist::set(std::string_view key, Plist value) {
    if (!view().is_dict() || !value)
        return;
    const auto name = c_string(key);
    if (!name)
        return;
    plist_dict_set_item(node_.get(), name->c_str(), value.node_.release());
}

std::optional<std::string> Plist::to_xml() const {
    if (!node_)
        return std::nullopt;
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node_.get(), &raw, &length);
    const CMemory xml(raw);
    if (!xml)
        return std::nullopt;
    return std::string(static_cast<const char*>(xml.get()), length);
}

} // namespace tarvi::plist
