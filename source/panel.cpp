// The source's properties panel: phone list, status line and refresh button.
#include <string>
#include <vector>

#include "mux/devices.hpp"
#include "source/callbacks.hpp"
#include "source/source.hpp"

namespace tarvi {
namespace {

bool refresh(obs_properties_t*, obs_property_t*, void*) {
    return true;
}

// "USB iPhone · " and the serial's last six bytes (the whole serial when it is shorter).
std::string label(const std::string& serial) {
    const std::size_t n = serial.size();
    return "USB iPhone \xC2\xB7 " + (n > 6 ? serial.substr(n - 6) : serial);
}

} // namespace

obs_properties_t* properties(void* data) {
    obs_properties_t* props = obs_properties_create();
    obs_property_t* list = obs_properties_add_list(props, "device", "USB iPhone",
                                                   OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(list, "Automatic", "");
    try {
        for (const tarvi::Device& phone : tarvi::devices())
            obs_property_list_add_string(list, label(phone.serial).c_str(), phone.serial.c_str());
    } catch (...) {
        // A host callback: no exception may reach libobs, whatever its type (out of memory is
        // the one expected). The list keeps the items added so far.
    }

    std::string status = "Status at last refresh: ";
    try {
        if (auto* self = static_cast<Source*>(data)) {
            MutexLock lock(self->mutex);
            status += self->status;
        } else {
            status += "Connect iPhone by USB and open Orvanto";
        }
    } catch (...) {
        // A host callback: no exception may reach libobs, whatever its type (out of memory is
        // the one expected). The status line shows what was copied so far.
    }
    obs_properties_add_text(props, "status", status.c_str(), OBS_TEXT_INFO);
    obs_properties_add_button2(props, "refresh_status", "Refresh devices and status", refresh,
                               nullptr);
    return props;
}

} // namespace tarvi
