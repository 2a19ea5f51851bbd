// What the client can tell beyond its plain results: every listed phone with its connection type,
// whether the daemon answered at all, and the daemon's result code for a Connect.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/devices.hpp"
#include "platform/socket.hpp"
#include "tests/mux/mux_fixture.hpp"

namespace muxtest {
namespace {

using tarvi::Device;

// Builds one Attached entry whose DeviceID appears both outside and inside Properties; an empty
// connection_type_xml leaves out the ConnectionType key entirely.
std::string phone(uint32_t id, const std::string& connection_type_xml, const std::string& serial) {
    return "<dict><key>DeviceID</key><integer>" + std::to_string(id) +
           "</integer><key>MessageType</key><string>Attached</string><key>Properties</key><dict>" +
           connection_type_xml + "<key>DeviceID</key><integer>" + std::to_string(id) +
           "</integer><key>SerialNumber</key><string>" + serial + "</string></dict></dict>";
}

std::string type(const std::string& name) {
    return "<key>ConnectionType</key><string>" + name + "</string>";
}

Bytes list_answer(const std::string& entries) {
    return answer(xml_document("<dict><key>DeviceList</key><array>" + entries + "</array></dict>"));
}

// With an empty number_xml this is a Result message that carries no Number key.
Bytes connect_answer(const std::string& number_xml) {
    return answer(xml_document("<dict><key>MessageType</key><string>Result</string>" + number_xml +
                               "</dict>"));
}

TEST_F(MuxTest, ListedDevicesKeepsEveryConnectionTypeWhileDevicesKeepsUsbOnly) {
    // USB, Network, lowercase usb, a missing type and an integer type: listed_devices keeps all
    // five, with an empty type where there is no string, while devices keeps only the exact "USB".
    const Bytes reply = list_answer(phone(4, type("USB"), "A") + phone(5, type("Network"), "B") +
                                    phone(6, type("usb"), "C") + phone(7, "", "D") +
                                    phone(8, "<key>ConnectionType</key><integer>1</integer>", "E"));
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    // Two identical scripts, one for each of the two listing calls below.
    daemon.expect(Script{{reply}, false, false, true});
    daemon.expect(Script{{reply}, false, false, true});

    const std::optional<std::vector<Device>> listed = tarvi::listed_devices();
    const std::vector<Device> usb = tarvi::devices();
    // Called before the first ASSERT, so an early return cannot skip it.
    daemon.finish();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(
        *listed,
        (std::vector<Device>{
            {4, "A", "USB"}, {5, "B", "Network"}, {6, "C", "usb"}, {7, "D", ""}, {8, "E", ""}}));
    EXPECT_EQ(usb, (std::vector<Device>{{4, "A", "USB"}}));
}

// has_value separates "the daemon answered" from "no usable answer": a reply without a DeviceList
// still counts as an empty list, while a refused header, a body that is not a property list, or
// silence gives nullopt.
TEST_F(MuxTest, ListedDevicesTellsAnEmptyListFromNoAnswer) {
    {
        SCOPED_TRACE("nothing listens");
        const ScopedAddress address("UNIX:" + socket_path());
        EXPECT_FALSE(tarvi::listed_devices().has_value());
    }
    struct Row {
        const char* label;
        std::vector<Bytes> pieces;
        bool answered;
    };
    const Row rows[] = {
        {"an empty list", {list_answer("")}, true},
        {"an answer without a list", {connect_answer("")}, true},
        {"a refused header", {header(15, 1, 8, 1)}, false},
        {"a body that is no property list", {answer(std::string_view("not a plist"))}, false},
        {"no answer", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path()));
        const ScopedAddress address(daemon.address());
        daemon.expect(Script{row.pieces, false, false, true});
        const std::optional<std::vector<Device>> listed = tarvi::listed_devices();
        daemon.finish();
        EXPECT_EQ(listed.has_value(), row.answered);
        if (listed) {
            EXPECT_TRUE(listed->empty());
        }
    }
}

TEST_F(MuxTest, ConnectDeviceGivesTheDaemonsResultCode) {
    {
        SCOPED_TRACE("nothing listens");
        const ScopedAddress address("UNIX:" + socket_path());
        // Starting at 99 shows that a failed connect clears the number instead of leaving it
        // alone.
        std::optional<int32_t> number = 99;
        EXPECT_FALSE(tarvi::connect_device(1, number));
        EXPECT_FALSE(number.has_value());
    }
    struct Row {
        const char* label;
        Bytes reply;
        std::optional<int32_t> number;
    };
    const Row rows[] = {
        {"connected", connect_answer("<key>Number</key><integer>0</integer>"), 0},
        {"nothing listens on the phone's port",
         connect_answer("<key>Number</key><integer>3</integer>"), 3},
        {"unknown device", connect_answer("<key>Number</key><integer>2</integer>"), 2},
        {"no number", connect_answer(""), std::nullopt},
        {"no answer", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path()));
        const ScopedAddress address(daemon.address());
        Script script;
        // A row without a reply leaves the script with no pieces, so the daemon sends nothing.
        if (!row.reply.empty())
            script.pieces = {row.reply};
        daemon.expect(script);
        std::optional<int32_t> number = 99;
        tarvi::Socket owned = tarvi::connect_device(7, number);
        const int fd = owned.get();
        // A descriptor comes back only when the daemon's number is 0; number 3, for example,
        // yields -1.
        EXPECT_EQ(fd >= 0, row.number == 0);
        // The client's end is closed before finish, and the fixture's descriptor check at teardown
        // also relies on it being closed.
        if (fd >= 0)
            owned.reset();
        daemon.finish();
        EXPECT_EQ(number, row.number);
    }
}

} // namespace
} // namespace muxtest
