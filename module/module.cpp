// Module entry: the exports libobs looks up, and the registration of the "Orvanto" source type.
#include <cstring>

#include <obs-module.h>

#include "source/callbacks.hpp"
#include "stream/source_id.hpp"

#pragma GCC visibility push(default)
// Defines the entry points libobs calls to hand the module its pointer and read the API version it
// was built against.
OBS_DECLARE_MODULE()

MODULE_EXPORT const char* obs_module_name(void) {
    return "Orvanto";
}

MODULE_EXPORT const char* obs_module_description(void) {
    return "Use your iPhone as a camera and microphone over USB.";
}
#pragma GCC visibility pop

namespace {

const char* name(void*) {
    return "Orvanto";
}

} // namespace

MODULE_EXPORT bool obs_module_load(void) {
    obs_source_info info;
    // Zeroing first leaves every callback not set below null, which libobs reads as not provided.
    std::memset(&info, 0, sizeof(info));
    info.id = tarvi::SOURCE_ID;
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Async video means the source pushes decoded frames itself rather than drawing in a render
    // callback.
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = name;
    info.create = tarvi::create;
    info.destroy = tarvi::destroy;
    info.get_properties = tarvi::properties;
    info.update = tarvi::update;
    info.video_tick = tarvi::video_tick;
    info.icon_type = OBS_ICON_TYPE_CAMERA;
    // Passing the struct's size lets libobs accept a struct laid out by a different header
    // version.
    obs_register_source_s(&info, sizeof(info));
    return true;
}
