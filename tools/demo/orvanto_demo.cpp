// orvanto-demo: loads the built orvanto.so into a headless libobs, creates an Orvanto source and
// reports what a user would see.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/host/obs_host.hpp"

namespace host = orvanto::host;

int main(int argc, char** argv) {
    std::string module = ORVANTO_MODULE_FILE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc)
            module = argv[++i];
        else {
            std::printf("usage: orvanto-demo [--module PATH/orvanto.so]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }

    host::VirtualDisplay display;
    host::LogCapture log;
    if (!display.ok() || !host::startup({})) {
        std::fprintf(stderr, "orvanto-demo: libobs could not start (no X display?)\n");
        return 1;
    }
    obs_module_t* loaded = host::load_module(module);
    if (!loaded) {
        std::fprintf(stderr, "orvanto-demo: could not load %s\n", module.c_str());
        host::shutdown();
        return 1;
    }
    obs_post_load_modules();

    const char* id = "tarvi_camera_usb";
    std::printf("module:       %s — %s\n", obs_get_module_name(loaded),
                obs_get_module_description(loaded));
    std::printf("source type:  %s (\"%s\"), output flags 0x%x\n", id,
                obs_source_get_display_name(id), obs_get_source_output_flags(id));

    obs_source_t* source = obs_source_create(id, "Orvanto demo", nullptr, nullptr);
    std::printf("status line:  %s\n", source ? host::panel_status(source).c_str() : "(none)");
    if (source)
        host::release_and_wait(source);
    host::shutdown();
    return source ? 0 : 1;
}
