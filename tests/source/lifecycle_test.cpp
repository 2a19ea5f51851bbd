// The source instance's lifecycle with its callbacks linked into the test, so that the fields of
// the instance can be observed: settings copied in, the status line, the shut-down of a live
// stream on update and destroy, the worker's stop handshake and a thread that cannot start.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <obs-module.h>

#include "platform/socket.hpp"
#include "source/callbacks.hpp"
#include "source/source.hpp"
#include "stream/source_id.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"

// Declared by the module declaration macro in module.cpp.
extern "C" void obs_module_set_pointer(obs_module_t* module);
extern "C" uint32_t obs_module_ver(void);

namespace {
thread_local bool fail_thread_start = false;
}

// Lets a test make the next thread start on the calling thread fail, as the platform does when
// it runs out of threads.
extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fail_thread_start)
        return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

using namespace std::chrono_literals;

struct Instance {
    explicit Instance(obs_data_t* settings = nullptr) {
        source = obs_source_create_private(tarvi::SOURCE_ID, "lifecycle", settings);
        self = source ? static_cast<tarvi::Source*>(obs_obj_get_data(source)) : nullptr;
    }
    ~Instance() {
        if (source)
            tarvi::host::release_and_wait(source);
    }
    obs_source_t* source = nullptr;
    tarvi::Source* self = nullptr;
};

// A fake live stream: one end published as the instance's stream_fd, the other kept to see
// whether the published end was shut down.
struct FakeStream {
    explicit FakeStream(tarvi::Source* source) : self(source) {
        EXPECT_TRUE(ends.first && ends.second);
        tarvi::MutexLock lock(self->mutex);
        self->stream_fd = ends.first.get();
    }
    ~FakeStream() {
        {
            tarvi::MutexLock lock(self->mutex);
            self->stream_fd = -1;
        }
    }
    // True when the published end was shut down (the peer reads end of stream).
    bool was_shut_down() const {
        pollfd p{ends.second.get(), POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            return false;
        char c;
        return recv(ends.second.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    tarvi::Source* self;
    tarvi::SocketPair ends = tarvi::make_socket_pair();
};

// Waits on the instance's `wake` as a second waiter; true when notified within `limit`.
bool notified_during(tarvi::Source* self, const std::function<void()>& action,
                     std::chrono::milliseconds limit) {
    std::atomic<bool> waiting{false}, woke{false};
    std::thread waiter([&] {
        tarvi::MutexLock lock(self->mutex);
        waiting = true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        woke = lock.wait_until(self->wake, deadline) == std::cv_status::no_timeout;
    });
    while (!waiting)
        std::this_thread::yield();
    {
        // The waiter holds the mutex until it waits; taking it here orders the action after.
        tarvi::MutexLock lock(self->mutex);
    }
    action();
    waiter.join();
    return woke;
}

obs_data_t* make_settings(const char* device, const char* test_file) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device);
    obs_data_set_string(settings, "test_file", test_file);
    return settings;
}

TEST(Lifecycle, ModuleEntryPoints) {
    EXPECT_EQ(obs_current_module(), nullptr);
    auto* handle = reinterpret_cast<obs_module_t*>(0x1234);
    obs_module_set_pointer(handle);
    EXPECT_EQ(obs_current_module(), handle);
    obs_module_set_pointer(nullptr);
    EXPECT_EQ(obs_module_ver(), uint32_t(LIBOBS_API_VER));
    EXPECT_TRUE(obs_module_load()) << "loading again still reports success";
}

TEST(Lifecycle, CreateFromEmptySettings) {
    Instance instance;
    ASSERT_NE(instance.self, nullptr);
    auto* self = instance.self;
    EXPECT_EQ(self->source, instance.source);
    tarvi::MutexLock lock(self->mutex);
    EXPECT_EQ(self->device, "");
    EXPECT_EQ(self->test_file, "");
    EXPECT_EQ(self->stream_fd, -1);
    EXPECT_EQ(self->status, "Waiting for USB camera");
    EXPECT_FALSE(self->stopping.load());
}

TEST(Lifecycle, CreateCopiesBothSettings) {
    obs_data_t* settings = make_settings("SERIAL-1", "clip.h264");
    Instance instance(settings);
    obs_data_release(settings);
    ASSERT_NE(instance.self, nullptr);
    tarvi::MutexLock lock(instance.self->mutex);
    EXPECT_EQ(instance.self->device, "SERIAL-1");
    EXPECT_EQ(instance.self->test_file, "clip.h264");
}

TEST(Lifecycle, UpdateActsOnlyOnChange) {
    struct Case {
        const char* device;
        const char* test_file;
        bool changes;
    };
    const Case cases[] = {
        {"A", "f", false}, // both equal: the stream goes on, nobody is woken
        {"B", "f", true},  // device changed
        {"A", "g", true},  // only test_file changed
        {"", "", true},    // both cleared
        {"A\xC2\xB7", "f", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + "/" + c.test_file);
        obs_data_t* initial = make_settings("A", "f");
        Instance instance(initial);
        obs_data_release(initial);
        ASSERT_NE(instance.self, nullptr);
        FakeStream stream(instance.self);

        obs_data_t* next = make_settings(c.device, c.test_file);
        const bool woke = notified_during(
            instance.self, [&] { tarvi::update(instance.self, next); }, c.changes ? 5000ms : 300ms);
        obs_data_release(next);

        EXPECT_EQ(woke, c.changes);
        EXPECT_EQ(stream.was_shut_down(), c.changes);
        tarvi::MutexLock lock(instance.self->mutex);
        EXPECT_EQ(instance.self->device, c.changes ? c.device : "A");
        EXPECT_EQ(instance.self->test_file, c.changes ? c.test_file : "f");
    }
}

TEST(Lifecycle, UpdateWithoutStreamOnlyStores) {
    Instance instance;
    ASSERT_NE(instance.self, nullptr);
    obs_data_t* next = make_settings("PHONE", "");
    tarvi::update(instance.self, next);
    obs_data_release(next);
    tarvi::MutexLock lock(instance.self->mutex);
    EXPECT_EQ(instance.self->device, "PHONE");
    EXPECT_EQ(instance.self->stream_fd, -1);
}

// The socket the module is pointed at (see main), where no daemon listens unless a test puts one.
std::string daemon_path() {
    return std::string(std::getenv("USBMUXD_SOCKET_ADDRESS")).substr(std::strlen("UNIX:"));
}

TEST(Lifecycle, DestroyDuringPauseReturnsAtOnce) {
    // The first scan's exchange fails as soon as the daemon has taken it; the worker then pauses
    // for a second, which only a destroy may cut short.
    testsupport::HangingUpDaemon daemon(daemon_path());
    ASSERT_TRUE(daemon.ready());
    // Created directly, not through libobs, to time destroy itself.
    obs_data_t* settings = make_settings("", "");
    Instance host_side; // a real source handle for the instance to output to
    ASSERT_NE(host_side.source, nullptr);
    void* data = tarvi::create(settings, host_side.source);
    obs_data_release(settings);
    ASSERT_NE(data, nullptr);
    const auto taken = daemon.first_connection(5000ms);
    ASSERT_TRUE(taken.has_value()) << "the worker never asked the daemon";
    tarvi::destroy(data);
    // The pause began after the daemon hung up: a pause waited out would end a second or more
    // after the connection was taken.
    EXPECT_LT(std::chrono::steady_clock::now() - *taken, 1000ms) << "the pause was waited out";
}

TEST(Lifecycle, DestroyShutsDownTheLiveStream) {
    obs_data_t* settings = make_settings("", "");
    Instance host_side;
    ASSERT_NE(host_side.source, nullptr);
    auto* self = static_cast<tarvi::Source*>(tarvi::create(settings, host_side.source));
    obs_data_release(settings);
    ASSERT_NE(self, nullptr);
    const tarvi::SocketPair ends = tarvi::make_socket_pair();
    ASSERT_TRUE(ends.first && ends.second);
    {
        tarvi::MutexLock lock(self->mutex);
        self->stream_fd = ends.first.get();
    }
    tarvi::destroy(self);
    char c;
    EXPECT_EQ(recv(ends.second.get(), &c, 1, MSG_DONTWAIT), 0) << "destroy shuts the stream down";
    EXPECT_NE(fcntl(ends.first.get(), F_GETFD), -1) << "destroy never closes the descriptor itself";
}

TEST(Lifecycle, DestroyNullReturns) {
    tarvi::destroy(nullptr);
}

TEST(Lifecycle, ThreadThatCannotStartGivesNoInstance) {
    Instance host_side;
    ASSERT_NE(host_side.source, nullptr);
    obs_data_t* settings = make_settings("A", "f");
    fail_thread_start = true;
    void* data = tarvi::create(settings, host_side.source);
    fail_thread_start = false;
    obs_data_release(settings);
    EXPECT_EQ(data, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir dir;
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir.file("no-daemon")).c_str(), 1);
    tarvi::host::VirtualDisplay display;
    if (!display.ok() || !tarvi::host::startup({})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    obs_module_load(); // registers the type from the callbacks linked into this test
    const int result = testsupport::run_all_tests();
    tarvi::host::shutdown();
    return result;
}
