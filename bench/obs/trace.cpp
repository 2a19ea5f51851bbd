// The wrapped callbacks, and the two libobs entry points this executable puts in front of
// libobs's own. Both are declared exported by obs.h, so they stay visible to the module while
// the rest of this executable is hidden.
#include "bench/obs/trace.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "stream/source_id.hpp"

using bench::Clock;
using obsbench::Registry;
using obsbench::registry;
using obsbench::Trace;

namespace obsbench {

// A function-local static, built on first use and shared by every wrapped callback and by the
// output hook below; all its maps and each Trace's fields are read and written under its mutex.
Registry& registry() {
    static Registry r;
    return r;
}

// Hands back a shared pointer, so a caller's Trace stays readable after timed_destroy erases it
// from the maps; null for a source no successful timed_create registered, or one already
// destroyed.
std::shared_ptr<Trace> trace_of(const obs_source_t* source) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_source.find(source);
    return it == r.by_source.end() ? nullptr : it->second;
}

} // namespace obsbench

namespace {

std::shared_ptr<Trace> trace_of_data(void* data) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_data.find(data);
    return it == r.by_data.end() ? nullptr : it->second;
}

void* timed_create(obs_data_t* settings, obs_source_t* source) {
    Registry& r = registry();
    const std::vector<int> before = bench::thread_ids();
    void* data = r.real.create(settings, source);
    const std::vector<int> after = bench::thread_ids();
    std::vector<int> started;
    // std::set_difference needs both thread lists sorted; what it yields is the threads that
    // appeared during the module's create.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    // A failed create registers nothing, so update and destroy for it find no Trace and just
    // forward.
    if (data) {
        auto trace = std::make_shared<Trace>();
        // Only an unambiguous result is kept: no new thread, or two of them, leaves -1.
        trace->worker_tid = started.size() == 1 ? started[0] : -1;
        std::lock_guard lock(r.mutex);
        r.by_data[data] = trace;
        r.by_source[source] = trace;
        r.source_of[data] = source;
    }
    return data;
}

void timed_update(void* data, obs_data_t* settings) {
    Registry& r = registry();
    if (const auto trace = trace_of_data(data)) {
        std::lock_guard lock(r.mutex);
        trace->update_called = Clock::now();
    }
    r.real.update(data, settings);
}

// The module's destroy runs without the registry lock held, so any obs_source_output_video it
// makes can still take that non-recursive mutex.
void timed_destroy(void* data) {
    Registry& r = registry();
    const Clock::time_point start = Clock::now();
    r.real.destroy(data);
    const Clock::time_point end = Clock::now();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_data.find(data);
    if (it == r.by_data.end())
        return;
    it->second->destroy_called = start;
    it->second->destroy_returned = end;
    it->second->destroyed = true;
    // Only by_data is keyed by data; source_of gives the source key for by_source.
    r.by_source.erase(r.source_of[data]);
    r.source_of.erase(data);
    r.by_data.erase(it);
}

} // namespace

// The two libobs entry points this executable puts in front of libobs's own.
void obs_register_source_s(const struct obs_source_info* info, size_t size) {
    using Register = void (*)(const obs_source_info*, size_t);
    // Resolved once, on the first call, to the next definition in lookup order, libobs's own.
    static const auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "obs_register_source_s"));
    // Only the module's source type, with matching struct size and all three callbacks, is
    // wrapped; any other registration passes through unchanged.
    if (info && size == sizeof(obs_source_info) && info->id &&
        std::strcmp(info->id, tarvi::SOURCE_ID) == 0 && info->create && info->update &&
        info->destroy) {
        Registry& r = registry();
        // Saved before registering, since the timed callbacks forward through these.
        r.real = *info;
        obs_source_info wrapped = *info;
        wrapped.create = timed_create;
        wrapped.update = timed_update;
        wrapped.destroy = timed_destroy;
        r.wrapped = true;
        real(&wrapped, size);
        return;
    }
    real(info, size);
}

void obs_source_output_video(obs_source_t* source, const struct obs_source_frame* frame) {
    using Output = void (*)(obs_source_t*, const obs_source_frame*);
    static const auto real = reinterpret_cast<Output>(dlsym(RTLD_NEXT, "obs_source_output_video"));
    const Clock::time_point start = Clock::now();
    real(source, frame);
    const Clock::time_point end = Clock::now();
    const auto trace = obsbench::trace_of(source);
    if (!trace)
        return;
    std::lock_guard lock(registry().mutex);
    if (frame) {
        ++trace->pictures;
        trace->last_picture = end;
        // Caps the per-picture durations at 100000, bounding memory on long runs.
        if (trace->output_seconds.size() < 100000)
            trace->output_seconds.push_back(bench::seconds_between(start, end));
    } else {
        // A null frame counts as a clear, stamped with the call's start rather than its end.
        ++trace->clears;
        trace->last_clear = start;
    }
}
