// The property-list layer: building, writing, parsing, and reading values defensively.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist.hpp"
#include "tests/platform/binary_plist.hpp"
#include "tests/support/support.hpp"

namespace {

using tarvi::plist::Plist;
using tarvi::plist::View;

// Wraps `inner` in the XML declaration and the plist root element, so that each case writes only
// its top node; no DOCTYPE is added.
std::string document(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner +
           "</plist>\n";
}

// Passes the text's bytes with its size and without the terminating NUL, so a NUL inside the
// string is part of the input the parser sees.
Plist parse_text(const std::string& text) {
    return Plist::parse(text.data(), text.size());
}

// Builds `depth` array openings around one string leaf, then as many closings: depth 2 gives
// <array><array><string>leaf</string></array></array>. The rows at MAX_DEPTH and one deeper pin
// where the parser's limit falls.
std::string nested_arrays(std::size_t depth) {
    std::string inner;
    for (std::size_t i = 0; i < depth; ++i)
        inner += "<array>";
    inner += "<string>leaf</string>";
    for (std::size_t i = 0; i < depth; ++i)
        inner += "</array>";
    return document(inner);
}

// Binary form of a tree built with the layer, written by libplist itself.
std::vector<uint8_t> to_binary(const Plist& tree) {
    // Both outputs start as null and zero, so a call that leaves them unset yields an empty vector
    // and a free of a null pointer.
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree.get(), &raw, &length);
    // The buffer belongs to the caller once plist_to_bin returns, so it is copied out and freed
    // here.
    std::vector<uint8_t> out(raw, raw + length);
    std::free(raw);
    return out;
}

// Runs `work` on a thread with a 512 KiB stack (the default for secondary threads on macOS), so
// that anything recursing once per nesting level would overflow it.
void on_small_stack(const std::function<void()>& work) {
    // Each ASSERT_ returns from this function on failure, so `work` never runs on a thread whose
    // stack size could not be set.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    // A captureless lambda converts to the plain function pointer that pthread_create takes; the
    // argument is the std::function, called through a const pointer.
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // pthread_create takes a non-const void*, hence the const_cast; the body only calls the
    // function, never changes it.
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)),
              0);
    // Joining before returning keeps `work` and everything it captures by reference alive for the
    // whole run, and makes the thread's writes visible to the caller.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Builds a dictionary, writes it as XML and parses the text back. MessageType is set twice, so the
// five distinct keys must give five entries, not six.
TEST(PlistBuild, DictionaryRoundTripsThroughXml) {
    Plist dict = Plist::new_dict();
    dict.set_string("MessageType", "Connect");
    dict.set_uint("PortNumber", uint16_t{46283});
    // The largest 32-bit value, read back at the end through uint32() unchanged.
    dict.set_uint("DeviceID", uint32_t{4294967295u});
    dict.set_string("Serial", "caf\xc3\xa9");
    Plist inner = Plist::new_dict();
    inner.set_string("ConnectionType", "USB");
    dict.set("Properties", std::move(inner));
    dict.set_string("MessageType", "ListDevices"); // replaces the earlier value

    const std::optional<std::string> xml = dict.to_xml();
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<plist version=\"1.0\">"), std::string::npos);
    // The written XML must not carry a NUL inside its length, since parse_text hands every byte to
    // the parser.
    EXPECT_EQ(xml->find('\0'), std::string::npos);

    const Plist back = parse_text(*xml);
    ASSERT_TRUE(back.view().is_dict());
    EXPECT_EQ(plist_dict_get_size(back.get()), 5u);
    EXPECT_TRUE(back["MessageType"].string_equals("ListDevices"));
    EXPECT_EQ(back["PortNumber"].uint32(), 46283u);
    EXPECT_EQ(back["DeviceID"].uint32(), 4294967295u);
    EXPECT_EQ(back["Serial"].string(), "caf\xc3\xa9");
    EXPECT_TRUE(back["Properties"]["ConnectionType"].string_equals("USB"));
}

// The copy is changed after it is made; the original must keep its value and gain no new key.
TEST(PlistBuild, CopyIsIndependentAndSettersNeedADictionary) {
    Plist original = Plist::new_dict();
    original.set_string("ProgName", "Mine");
    Plist copy = original.copy();
    copy.set_string("ProgName", "Orvanto");
    copy.set_uint("Extra", 1);
    EXPECT_TRUE(original["ProgName"].string_equals("Mine"));
    EXPECT_FALSE(original["Extra"]);
    EXPECT_TRUE(copy["ProgName"].string_equals("Orvanto"));

    // A key or text with a NUL byte cannot be carried by the C API; it is not cut short either.
    copy.set_string(std::string_view("Key\0tail", 8), "value");
    copy.set_string("Text", std::string_view("a\0b", 3));
    EXPECT_FALSE(copy["Key"]);
    EXPECT_FALSE(copy["Text"]);
    // A lookup key with a NUL after "ProgName" must not match the existing "ProgName" entry.
    EXPECT_FALSE(copy[std::string_view("ProgName\0x", 10)]);

    // A default Plist holds no node: setters do nothing, and copy and to_xml give nothing back.
    Plist empty;
    empty.set_string("A", "b");
    empty.set_uint("A", 1);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.copy());
    EXPECT_FALSE(empty.to_xml());

    Plist array = parse_text(document("<array/>"));
    ASSERT_TRUE(array.view().is_array());
    // Setters need a dictionary; on an array both are ignored and the array stays empty.
    array.set_string("A", "b");
    array.set("B", Plist::new_dict());
    EXPECT_EQ(array.view().size(), 0u);
}

// An empty optional means the accessor must refuse the value, either because it does not fit or
// because the node is not an integer.
struct IntegerCase {
    const char* value; // the XML element
    std::optional<uint32_t> as_unsigned;
    std::optional<int32_t> as_signed;
    bool integer = true; // an integer node at all
};

// The rows sit on each side of both ranges: 2147483648 fits unsigned but not signed, 4294967296
// fits neither, and -2147483649 lies one below INT32_MIN. Nodes of other types give nothing from
// either accessor.
TEST(PlistRead, IntegersOnlyWhenTheyFit) {
    const IntegerCase cases[] = {
        {"<integer>0</integer>", 0u, 0},
        {"<integer>3</integer>", 3u, 3},
        {"<integer>46283</integer>", 46283u, 46283},
        {"<integer>2147483647</integer>", 2147483647u, 2147483647},
        {"<integer>2147483648</integer>", 2147483648u, std::nullopt},
        {"<integer>4294967295</integer>", 4294967295u, std::nullopt},
        {"<integer>4294967296</integer>", std::nullopt, std::nullopt},
        {"<integer>-1</integer>", std::nullopt, -1},
        {"<integer>-2147483648</integer>", std::nullopt, INT32_MIN},
        {"<integer>-2147483649</integer>", std::nullopt, std::nullopt},
        {"<string>0</string>", std::nullopt, std::nullopt, false},
        {"<real>0</real>", std::nullopt, std::nullopt, false},
        {"<false/>", std::nullopt, std::nullopt, false},
        {"<dict/>", std::nullopt, std::nullopt, false},
        {"<data>AAAAAA==</data>", std::nullopt, std::nullopt, false},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.value);
        const Plist dict =
            parse_text(document(std::string("<dict><key>Number</key>") + c.value + "</dict>"));
        ASSERT_TRUE(dict.view().is_dict());
        EXPECT_EQ(dict["Number"].uint32(), c.as_unsigned);
        EXPECT_EQ(dict["Number"].int32(), c.as_signed);
        EXPECT_EQ(dict["Number"].is_integer(), c.integer);
    }
}

struct StringCase {
    const char* value;
    bool equals_usb;
    std::optional<std::string> text;
};

// Comparison is byte for byte on the decoded text: case, a trailing space, a prefix, a longer
// string and a non-ASCII first letter all differ. The &amp; row shows that entities are decoded
// before comparing.
TEST(PlistRead, StringsCompareByteExactly) {
    const StringCase cases[] = {
        {"<string>USB</string>", true, "USB"},
        {"<string>usb</string>", false, "usb"},
        {"<string>USB </string>", false, "USB "},
        {"<string>US</string>", false, "US"},
        {"<string>USBX</string>", false, "USBX"},
        {"<string></string>", false, ""},
        {"<string>a&amp;b</string>", false, "a&b"},
        {"<string>\xc3\x9c\x53\x42</string>", false, "\xc3\x9c\x53\x42"},
        {"<integer>0</integer>", false, std::nullopt},
        {"<data>VVNC</data>", false, std::nullopt}, // the bytes "USB"
        {"<array><string>USB</string></array>", false, std::nullopt},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.value);
        const Plist dict =
            parse_text(document(std::string("<dict><key>K</key>") + c.value + "</dict>"));
        ASSERT_TRUE(dict.view().is_dict());
        EXPECT_EQ(dict["K"].string_equals("USB"), c.equals_usb);
        EXPECT_EQ(dict["K"].string(), c.text);
    }
}

// Items come back in document order, with their own types. The largest size_t index must give a
// null view, just as index 4 does.
TEST(PlistRead, ArraysAreWalkedInOrder) {
    const Plist array = parse_text(document("<array><string>b</string><integer>7</integer>"
                                            "<string>a</string><dict/></array>"));
    ASSERT_EQ(array.view().size(), 4u);
    EXPECT_EQ(array.view().at(0).string(), "b");
    EXPECT_EQ(array.view().at(1).uint32(), 7u);
    EXPECT_EQ(array.view().at(2).string(), "a");
    EXPECT_TRUE(array.view().at(3).is_dict());
    EXPECT_FALSE(array.view().at(4));
    EXPECT_FALSE(array.view().at(static_cast<std::size_t>(-1)));
}

// Every kind of dead end yields a null view that answers every accessor with nothing, so chains of
// lookups need no checks between the steps.
TEST(PlistRead, LookupsOnMissingOrWrongNodesGiveNothing) {
    const Plist dict = parse_text(document("<dict><key>S</key><string>x</string>"
                                           "<key>A</key><array><string>y</string></array></dict>"));
    ASSERT_TRUE(dict.view().is_dict());
    const View views[] = {
        View(),                    // a null view
        Plist()["DeviceList"],     // an empty Plist
        dict["Missing"]["Deeper"], // below a missing key
        dict["S"]["Properties"],   // a key looked up in a string
        dict["A"]["0"],            // a key looked up in an array
        dict["A"].at(5)["K"],      // past the end of an array
        dict["S"].at(0),           // an index into a string
        dict.view().at(0),         // an index into a dictionary
    };
    for (const View& view : views) {
        EXPECT_FALSE(view);
        EXPECT_FALSE(view.is_dict() || view.is_array() || view.is_string() || view.is_integer());
        EXPECT_FALSE(view["x"]);
        EXPECT_FALSE(view.at(0));
        EXPECT_EQ(view.size(), 0u);
        EXPECT_FALSE(view.string_equals(""));
        EXPECT_FALSE(view.string());
        EXPECT_FALSE(view.uint32());
        EXPECT_FALSE(view.int32());
    }
    // size() reads 0 on a dictionary even when it holds entries.
    EXPECT_EQ(dict.view().size(), 0u); // size counts array items only
}

// `accepted` is whether Plist::parse must give a tree for `input`.
struct ParseCase {
    const char* name;
    std::vector<uint8_t> input;
    bool accepted;
};

// std::string carries its length, so any NUL inside the text is copied too.
std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    // Reserving up front avoids repeated regrowth for the 300000-fold repetitions below.
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// The body of a captured daemon answer (after its 16-byte header).
std::vector<uint8_t> peer_body(const std::string& name) {
    std::vector<uint8_t> raw = testsupport::read_file(std::string(ORVANTO_PEER_DATA) + "/" + name);
    // At most 16 bytes are erased, so a file shorter than the header gives an empty body instead
    // of erasing past its end.
    raw.erase(raw.begin(), raw.begin() + std::min<std::ptrdiff_t>(16, std::ssize(raw)));
    return raw;
}

// A binary list made of `objects` (the bytes of each), with 1-byte offsets and references;
// object 0 is the top.
std::vector<uint8_t> binary_objects(const std::vector<std::vector<uint8_t>>& objects) {
    // Offsets, the object count and the table position are each a single byte, so lists built here
    // must stay under 256 bytes and 256 objects.
    std::vector<uint8_t> out = bytes("bplist00");
    std::vector<uint8_t> offsets;
    for (const std::vector<uint8_t>& object : objects) {
        offsets.push_back(static_cast<uint8_t>(out.size()));
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    // The 32-byte trailer holds two one-byte sizes at 6 and 7, then three 8-byte big-endian
    // fields: the object count (bytes 8 to 15), the top object (16 to 23, left 0) and the offset
    // table position (24 to 31). Values below 256 fill only each field's last byte.
    std::vector<uint8_t> trailer(32, 0);
    trailer[6] = 1;                                        // offset size
    trailer[7] = 1;                                        // reference size
    trailer[15] = static_cast<uint8_t>(objects.size());    // number of objects
    trailer[31] = static_cast<uint8_t>(table);             // where the offsets are
    out.insert(out.end(), trailer.begin(), trailer.end()); // root: object 0
    return out;
}

// A UTF-16 string object (fewer than 15 units).
std::vector<uint8_t> utf16_object(std::u16string_view text) {
    // High nibble 6 marks a UTF-16 string and the low nibble holds the unit count; a count of 15
    // would mean an extended length follows, hence the limit. Each unit is written big-endian.
    std::vector<uint8_t> out{static_cast<uint8_t>(0x60 | text.size())};
    for (const char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit >> 8));
        out.push_back(static_cast<uint8_t>(unit));
    }
    return out;
}

std::vector<ParseCase> parse_cases() {
    using namespace std::literals;
    // A small dictionary written to binary by libplist itself, the source of the corrupted
    // variants below.
    Plist sample = Plist::new_dict();
    sample.set_string("MessageType", "Result");
    sample.set_uint("Number", 0);
    const std::vector<uint8_t> binary = to_binary(sample);
    std::vector<uint8_t> corrupt_trailer = binary;
    corrupt_trailer[corrupt_trailer.size() - 1] ^= 0x7F; // offset table outside the list
    std::vector<uint8_t> huge_count = binary;
    // With a 32-byte trailer, size - 17 is trailer byte 15, the last byte of the 8-byte object
    // count.
    huge_count[huge_count.size() - 17] = 0x7F; // claims far more objects than there are

    const std::size_t limit = Plist::MAX_DEPTH;
    // Each input is parsed on a 512 KiB stack, so the 300000-deep rows would overflow it if
    // parsing, copying or writing recursed once per level.
    return {
        {"empty", {}, false},
        {"junk text", bytes("hello, daemon"), false},
        // Property lists in forms that libplist 2.3 and later read as well, but no daemon sends.
        {"JSON dictionary", bytes(R"({"MessageType": "Result", "Number": 0})"), false},
        {"JSON array", bytes("[1, 2, 3]"), false},
        {"OpenStep dictionary", bytes("{ MessageType = Result; Number = 0; }"), false},
        {"OpenStep string", bytes("\"hello\""), false},
        {"unterminated XML", bytes(document("<dict><key>A</key>").substr(0, 60)), false},
        {"XML dictionary", bytes(document("<dict/>")), true},
        {"XML string", bytes(document("<string>x</string>")), true},
        {"binary magic only", bytes("bplist00"), false},
        {"binary dictionary", binary, true},
        {"binary, corrupt trailer", corrupt_trailer, false},
        {"binary, object count too large", huge_count, false},
        {"binary, truncated", {binary.begin(), binary.begin() + binary.size() / 2}, false},
        {"XML nested to the limit", bytes(nested_arrays(limit)), true},
        {"XML nested one deeper", bytes(nested_arrays(limit + 1)), false},
        {"XML nested 300000 deep", bytes(nested_arrays(300000)), false},
        {"XML nested 300000 deep, never closed", bytes(repeat("<array>", 300000)), false},
        {"XML end tags in a comment do not offset openings",
         bytes("<plist><!--" + repeat("</array>", 1000) + "-->" + repeat("<array>", 300000)),
         false},
        {"XML end tags in a quoted attribute do not offset openings",
         bytes("<plist version=\"" + repeat("</array>", 1000) + "\">" + repeat("<array>", 300000)),
         false},
        {"XML end tags that close nothing open do not offset openings",
         bytes("<plist>" + repeat("<array></dict>", 300000)), false},
        {"XML comments, character data and declarations",
         bytes("<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//A//B\" \"x.dtd\"><!-- a -->"
               "<plist version='1.0'><dict><key>K</key><string>a<![CDATA[b>]]></string>"
               "</dict  ></plist>"),
         true},
        {"XML markup inside a comment",
         bytes(document("<!--" + repeat("<array>", 300000) + "--><dict/>")), false},
        {"XML a quoted '>' inside a tag", bytes(document("<dict a=\">\"/>")), false},
        {"XML self-closing containers do not nest",
         bytes(document("<array>" + repeat("<array/><dict/>", 1000) + "</array>")), true},
        {"XML document type with an internal subset",
         bytes("<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><dict/></plist>"), false},
        {"the real daemon's ListDevices answer", peer_body("daemon-listdevices-reply.bin"), true},
        {"the real daemon's Connect answer", peer_body("daemon-connect-unknown-device-reply.bin"),
         true},
        {"binary nested to the limit", platformtest::binary_chain(limit), true},
        {"binary nested one deeper", platformtest::binary_chain(limit + 1), false},
        {"binary nested 300000 deep", platformtest::binary_chain(300000), false},
        {"binary array holding itself", platformtest::binary_cycle(), false},
        {"binary shared references, 3 doublings", platformtest::binary_doubling(3), true},
        {"binary shared references, 64 doublings", platformtest::binary_doubling(64), false},
        // libplist keeps a NUL inside a string's length but copies the string only up to it (so
        // readers of the copy run past its end), and asserts when it reads such a key.
        {"binary UTF-16 string", binary_objects({utf16_object(u"\u6570\u233f\u00e9"sv)}), true},
        {"binary UTF-16 string holding a NUL",
         binary_objects({utf16_object(u"\u6570\u233f\uf8f3\0\u6967"sv)}), false},
        {"binary UTF-16 key holding a NUL",
         binary_objects({{0xD1, 1, 2}, utf16_object(u"Ke\0y"sv), {0x51, 'v'}}), false},
        {"binary ASCII string holding a NUL", binary_objects({{0x53, 'a', 0, 'b'}}), false},
        {"binary UTF-16 string longer than the list", binary_objects({{0x6F, 0x10, 0x7F, 0, 'a'}}),
         false},
        {"XML string holding a NUL byte",
         bytes(document("<dict><key>K</key><string>a"s + '\0' + "bcdefghijk</string></dict>")),
         false},
    };
}

// A rejected input must also give an empty copy, and an accepted one must copy into a tree that
// still writes out as XML; both checks run on the small stack.
TEST(PlistParse, HostileInputsAreRefusedWithoutHarm) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        bool survived_copy = false;
        // The lambda captures the flags by reference; on_small_stack joins the thread before they
        // are read below.
        on_small_stack([&] {
            const Plist parsed = Plist::parse(c.input.data(), c.input.size());
            accepted = static_cast<bool>(parsed);
            // A copy of an accepted tree is whole: its XML is written from every byte of it.
            const Plist copy = parsed.copy();
            survived_copy =
                static_cast<bool>(copy) == accepted && (!accepted || copy.to_xml().has_value());
        });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_TRUE(survived_copy);
    }
    // A null pointer with a non-zero size is refused rather than read.
    EXPECT_FALSE(Plist::parse(nullptr, 10));
}

TEST(PlistParse, BinaryAndXmlGiveTheSameTree) {
    const std::string xml = document("<dict><key>DeviceList</key><array><dict>"
                                     "<key>DeviceID</key><integer>4294967295</integer>"
                                     "<key>Properties</key><dict><key>SerialNumber</key>"
                                     "<string>\xc3\xa9</string></dict></dict></array></dict>");
    const Plist from_xml = parse_text(xml);
    ASSERT_TRUE(from_xml);
    // The XML tree is written to binary by libplist and parsed back, so both trees go through
    // Plist::parse and are read with the same lookups.
    const std::vector<uint8_t> binary = to_binary(from_xml);
    const Plist from_binary = Plist::parse(binary.data(), binary.size());
    ASSERT_TRUE(from_binary);
    for (const Plist* tree : {&from_xml, &from_binary}) {
        const View entry = (*tree)["DeviceList"].at(0);
        EXPECT_EQ(entry["DeviceID"].uint32(), 4294967295u);
        EXPECT_EQ(entry["Properties"]["SerialNumber"].string(), "\xc3\xa9");
    }
    // Not NUL-terminated: the parser reads exactly the given bytes.
    std::vector<char> unterminated(xml.begin(), xml.end());
    // The vector holds no terminating NUL, so this passes only if the parser stops at the given
    // size.
    EXPECT_TRUE(Plist::parse(unterminated.data(), unterminated.size()));
}

} // namespace
