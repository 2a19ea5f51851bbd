// The built orvanto.so as real libobs sees it: registration, instances and a silent log.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <obs-module.h>

#include "stream/source_id.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"

namespace {

// Points at the LogCapture that lives in main's frame; it is set before libobs starts and stays
// valid for as long as the tests run.
tarvi::host::LogCapture* g_log = nullptr;
// The handle from loading orvanto.so in main. It is null if loading failed, so each test that uses
// it asserts on it first.
obs_module_t* g_module = nullptr;

TEST(Module, RegistersOneCameraInputType) {
    ASSERT_NE(g_module, nullptr);
    EXPECT_STREQ(obs_get_module_name(g_module), "Orvanto");
    EXPECT_STREQ(obs_get_module_description(g_module),
                 "Use your iPhone as a camera and microphone over USB.");

    int listed = 0;
    const char* id = nullptr;
    // The loop stops when obs_enum_input_types has no type at index i. Counting the matches,
    // rather than stopping at the first, also catches the same id registered twice.
    for (size_t i = 0; obs_enum_input_types(i, &id); ++i)
        listed += std::strcmp(id, tarvi::SOURCE_ID) == 0;
    EXPECT_EQ(listed, 1);

    EXPECT_STREQ(obs_source_get_display_name(tarvi::SOURCE_ID), "Orvanto");
    // With libobs's flag values this is video 0x1 plus async 0x4 (together async video, 0x5),
    // audio 0x2 and do-not-duplicate 0x80: 0x87. The raw number rules out any extra bit, and the
    // next check spells out the named flags.
    EXPECT_EQ(obs_get_source_output_flags(tarvi::SOURCE_ID), 0x87u);
    EXPECT_EQ(obs_get_source_output_flags(tarvi::SOURCE_ID),
              uint32_t(OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE));
    EXPECT_EQ(obs_source_get_icon_type(tarvi::SOURCE_ID), OBS_ICON_TYPE_CAMERA);

    obs_data_t* defaults = obs_get_source_defaults(tarvi::SOURCE_ID);
    ASSERT_NE(defaults, nullptr);
    // obs_data_first returns null only for an empty object, so any default the module registers
    // fails this check.
    EXPECT_EQ(obs_data_first(defaults), nullptr) << "no default settings are registered";
    obs_data_release(defaults);
}

TEST(Module, ExportsExactlyTheModuleEntryPoints) {
    // RTLD_NOLOAD gives a handle only to the copy main already loaded and never loads a second
    // one. The dlclose below just drops this extra reference.
    void* handle = dlopen(ORVANTO_MODULE_FILE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "obs_module_ver"));
    ASSERT_NE(ver, nullptr);
    // The module must report the libobs API version this test was built against.
    EXPECT_EQ(ver(), uint32_t(LIBOBS_API_VER));
    for (const char* name : {"obs_module_set_pointer", "obs_current_module", "obs_module_name",
                             "obs_module_description", "obs_module_load"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // Optional entry points that the module must not export.
    for (const char* name : {"obs_module_unload", "obs_module_post_load", "obs_module_author",
                             "obs_module_set_locale", "obs_module_free_locale"})
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
    dlclose(handle);
}

// data/manifest.json is what OBS 32's plug-in manager shows: the module's own name and
// description, and the project's version.
TEST(Module, ManifestMatchesTheModuleAndTheProjectVersion) {
    std::ifstream in(ORVANTO_DATA_DIR "/manifest.json");
    ASSERT_TRUE(in) << ORVANTO_DATA_DIR "/manifest.json";
    // With exceptions off, a parse error yields a discarded value rather than throwing, and the
    // is_object assertion then reports it.
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << "manifest.json is not a JSON object";
    // value() falls back to "" when a key is missing, so a missing key fails like a wrong value.
    EXPECT_EQ(manifest.value("display_name", ""), "Orvanto");
    EXPECT_EQ(manifest.value("id", ""), "orvanto");
    EXPECT_EQ(manifest.value("version", ""), ORVANTO_VERSION);
    ASSERT_NE(g_module, nullptr);
    EXPECT_EQ(manifest.value("description", ""), obs_get_module_description(g_module));
    ASSERT_TRUE(manifest.contains("urls"));
    EXPECT_TRUE(manifest["urls"].is_object());
#if LIBOBS_API_MAJOR_VER >= 32
    // libobs reads it when it opens the module.
    EXPECT_STREQ(obs_get_module_id(g_module), "orvanto");
    EXPECT_STREQ(obs_get_module_version(g_module), ORVANTO_VERSION);
#endif
}

TEST(Module, PanelWithoutInstance) {
    obs_properties_t* props = obs_get_source_properties(tarvi::SOURCE_ID);
    ASSERT_NE(props, nullptr);
    obs_property_t* status = obs_properties_get(props, "status");
    ASSERT_NE(status, nullptr);
    // Without an instance the panel can only show the connect hint.
    EXPECT_STREQ(obs_property_description(status),
                 "Status at last refresh: Connect iPhone by USB and open Orvanto");
    obs_properties_destroy(props);
}

TEST(Module, NewSourceWaitsForCameraAndStopsAtOnce) {
    // The worker's first exchange fails as soon as the daemon has taken it; the worker then
    // pauses for a second, which only destroy may cut short.
    const std::string address = std::getenv("USBMUXD_SOCKET_ADDRESS");
    // main set the variable as "UNIX:<path>". The daemon listens at that path, which had no daemon
    // until now.
    testsupport::HangingUpDaemon daemon(address.substr(std::strlen("UNIX:")));
    ASSERT_TRUE(daemon.ready());
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, "orvanto test", nullptr, nullptr);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(obs_source_get_type(source), OBS_SOURCE_TYPE_INPUT);
    // Checked right after creation, before the worker has reached any daemon.
    EXPECT_EQ(tarvi::host::panel_status(source), "Status at last refresh: Waiting for USB camera");

    obs_data_t* settings = obs_source_get_settings(source);
    EXPECT_STREQ(obs_data_get_string(settings, "device"), "");
    EXPECT_STREQ(obs_data_get_string(settings, "test_file"), "");
    // A serial no daemon knows. The worker still has to ask the daemon before it can find that
    // out.
    obs_data_set_string(settings, "device", "NO-SUCH-PHONE");
    obs_source_update(source, settings);
    obs_data_release(settings);

    // Waits up to 5 s for the worker to connect, and gives the time the connection was taken.
    const auto taken = daemon.first_connection(std::chrono::milliseconds(5000));
    ASSERT_TRUE(taken.has_value()) << "the worker never asked the daemon";
    // Destroys the source and waits for the release to finish, so the time checked below includes
    // the worker's exit.
    tarvi::host::release_and_wait(source);
    // The pause began after the daemon hung up: a pause waited out would end a second or more
    // after the connection was taken.
    EXPECT_LT(std::chrono::steady_clock::now() - *taken, std::chrono::milliseconds(1000))
        << "the pause was waited out";
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // No phone daemon for these tests: point the module at a socket that does not exist.
    testsupport::TempDir dir;
    // Set before libobs starts and the module loads, so the module reads this address; the 1
    // overwrites any value from the environment.
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir.file("no-daemon")).c_str(), 1);

    tarvi::host::VirtualDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no X display and Xvfb could not be started\n");
        return 1;
    }
    tarvi::host::LogCapture log;
    g_log = &log;
    // Watching starts before startup, so lines the module writes while loading are counted too.
    log.watch_module(ORVANTO_MODULE_FILE);
    if (!tarvi::host::startup({})) {
        std::fprintf(stderr, "libobs failed to start\n");
        return 1;
    }
    // The data directory is passed so that libobs can open the module's data/manifest.json.
    g_module = tarvi::host::load_module(ORVANTO_MODULE_FILE, ORVANTO_DATA_DIR);
    obs_post_load_modules();

    int result = testsupport::run_all_tests();

    // Shut down before reading the log, so lines written while unloading are counted.
    tarvi::host::shutdown();
    const auto ours = log.module_lines();
    for (const auto& line : ours)
        std::fprintf(stderr, "module wrote to the host log: %s\n", line.text.c_str());
    // Any line the module wrote fails the run, even when every test passed.
    if (!ours.empty())
        result = 1;
    else
        std::printf("[  CHECK   ] the module wrote nothing to the host log (%zu host lines seen)\n",
                    log.lines().size());
    return result;
}
