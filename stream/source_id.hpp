// The id under which the camera source type is registered with libobs. Scenes saved by OBS
// refer to sources by this id, so it never changes.
#pragma once

namespace tarvi {

inline constexpr const char* SOURCE_ID = "tarvi_camera_usb";

} // namespace tarvi
