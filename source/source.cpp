// Creating, changing and ending a source instance.
#include "source/source.hpp"
#include "source/callbacks.hpp"

#include <sys/socket.h>

#include <new>
#include <system_error>

namespace tarvi {
namespace {

// Ends the worker's exchange with the daemon and its stream, whichever are in progress: their
// blocked reads and writes return at once. Called with `mutex` held; the worker withdraws each
// descriptor under the lock before closing it, so none found here is closed.
void shut_down_io(Source& self) REQUIRES(self.mutex) {
    if (self.stream_fd >= 0)
        shutdown(self.stream_fd, SHUT_RDWR);
    if (self.mux_fd >= 0)
        shutdown(self.mux_fd, SHUT_RDWR);
}

std::string setting(obs_data_t* settings, const char* key) {
    const char* text = obs_data_get_string(settings, key);
    return text ? std::string(text) : std::string();
}

} // namespace

void* create(obs_data_t* settings, obs_source_t* source) {
    obs_source_set_async_unbuffered(source, true);
    try {
        std::string device = setting(settings, "device");
        std::string test_file = setting(settings, "test_file");
        return new Source(source, std::move(device), std::move(test_file));
    } catch (...) {
        // A host callback: no exception may reach libobs, whatever its type. Expected: no thread
        // (std::system_error) or no memory; the host then gets no instance.
        return nullptr;
    }
}

void update(void* data, obs_data_t* settings) {
    auto* self = static_cast<Source*>(data);
    if (!self)
        return;
    try {
        std::string device = setting(settings, "device");
        std::string test_file = setting(settings, "test_file");

        MutexLock lock(self->mutex);
        if (self->device == device && self->test_file == test_file)
            return;
        self->device = std::move(device);
        self->test_file = std::move(test_file);
        shut_down_io(*self);
        self->wake.notify_all();
    } catch (...) {
        // A host callback: no exception may reach libobs, whatever its type. Expected: out of
        // memory while copying the settings; the old ones are kept.
    }
}

void video_tick(void* data, float) {
    auto* self = static_cast<Source*>(data);
    if (!self)
        return;
    const HostTime tick = host_time(obs_get_video_frame_time());
    MutexLock lock(self->mutex);
    if (self->newest_handed_number == 0 || self->last_reported_number == self->newest_handed_number)
        return;
    self->last_reported_number = self->newest_handed_number;
    self->pending_shown_number = self->newest_handed_number;
    self->pending_shown_tick = tick;
}

void destroy(void* data) {
    auto* self = static_cast<Source*>(data);
    if (!self)
        return;
    self->stopping.exchange(true);
    {
        MutexLock lock(self->mutex);
        shut_down_io(*self);
    }
    self->wake.notify_all();
    self->worker.join();
    delete self;
}

} // namespace tarvi
