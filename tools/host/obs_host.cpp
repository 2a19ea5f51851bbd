/*
 * A headless host around libobs for driving a module outside OBS. VirtualDisplay starts Xvfb when
 * no DISPLAY is set and exports its number; LogCapture installs one process-wide log handler that
 * keeps every line and marks those requested by watched modules, found by walking the call stack.
 * startup, load_module and release_and_wait bring libobs up, load a module and tear sources down.
 * OutputTap, AudioTap and FrameCounter observe the mixed output frames, a source's audio and a
 * source's frames; Stage puts a source on output channel 0. Helpers poll for conditions, read a
 * source's "status" property and save a frame as PNG.
 */
#include "tools/host/obs_host.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <util/base.h>

#include "platform/socket.hpp"

namespace tarvi::host {

// ---------------------------------------------------------------------------------------------
// Display

VirtualDisplay::VirtualDisplay() {
    // An existing non-empty DISPLAY is used as is; pid_ is left unset, so the destructor leaves
    // that display alone.
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        ok_ = true;
        return;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return;
    tarvi::UniqueFd read_end(fds[0]);
    tarvi::UniqueFd write_end(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child keeps only the write end, whose number Xvfb is given through -displayfd and
        // where it writes the display number and a newline.
        read_end.reset();
        const std::string fd = std::to_string(write_end.get());
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "1920x1080x24", static_cast<char*>(nullptr));
        // _exit rather than exit, so a failed exec runs no destructors or exit handlers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop its write end before reading: otherwise, if Xvfb dies without writing,
    // the pipe never reaches end of file and the read below blocks forever.
    write_end.reset();
    if (pid < 0)
        return;
    pid_ = pid;
    std::string number;
    char c;
    while (read(read_end.get(), &c, 1) == 1 && c != '\n')
        number += c;
    read_end.reset();
    // With no number, ok_ stays false, but pid_ is already set, so the destructor still stops and
    // reaps the child.
    if (number.empty())
        return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ok_ = true;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child so that no zombie is left; DISPLAY is removed only when this object set
        // it.
        waitpid(pid_, nullptr, 0);
        unsetenv("DISPLAY");
    }
}

// ---------------------------------------------------------------------------------------------
// Log

struct LogCapture::State {
    // One State is shared by every LogCapture, through log_state; the mutex guards lines and
    // modules against log calls from any thread.
    std::mutex mutex;
    std::vector<LogLine> lines;
    std::vector<std::string> modules;
    LogCapture* owner = nullptr;
};

namespace {

LogCapture::State& log_state() {
    static LogCapture::State state;
    return state;
}

bool contains(const char* path, const char* part) {
    return std::strstr(path, part) != nullptr;
}

// Whether `frame` lies inside libobs's blog or blogva.
bool in_log_function(void* frame) {
    Dl_info info;
    void* entry = nullptr;
    // dladdr reports the nearest preceding symbol even for an address past that symbol's end, such
    // as one inside a static helper; RTLD_DL_SYMENT also returns the symbol entry, so its size can
    // bound the check.
    if (!dladdr1(frame, &info, &entry, RTLD_DL_SYMENT) || !entry || !info.dli_sname ||
        !info.dli_saddr)
        return false;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const auto address = reinterpret_cast<uintptr_t>(frame);
    const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (address < start || address >= start + symbol->st_size)
        return false;
    return std::strcmp(info.dli_sname, "blog") == 0 || std::strcmp(info.dli_sname, "blogva") == 0;
}

// FFmpeg's logging, which OBS's FFmpeg plug-in forwards into the host log.
bool ffmpeg_log_path(const char* path) {
    return contains(path, "/obs-ffmpeg.so") || contains(path, "/libavutil.so") ||
           contains(path, "/libavcodec.so");
}

// True when the code that asked for the line lies in one of `modules`: the caller of blog (or
// of FFmpeg's logging, as OBS forwards it). A line that libobs logs by itself while our module
// calls into it (say, about timestamps) is the host's own.
bool called_from(const std::vector<std::string>& modules) {
    // Frames beyond the 64 deepest are not seen; if libobs's logging function is not among them,
    // the line counts as the host's.
    void* frames[64];
    const int count = backtrace(frames, 64);
    int i = 0;
    Dl_info info;
    // Skip the handler up to the first frame in libobs, which must be the logging function.
    while (i < count &&
           !(dladdr(frames[i], &info) && info.dli_fname && contains(info.dli_fname, "/libobs.so")))
        ++i;
    while (i < count && in_log_function(frames[i]))
        ++i;
    // Frames of FFmpeg's log forwarding are skipped, so the frame that follows is the one that
    // asked for the line.
    while (i < count && dladdr(frames[i], &info) && info.dli_fname &&
           ffmpeg_log_path(info.dli_fname))
        ++i;
    if (i >= count || !dladdr(frames[i], &info) || !info.dli_fname)
        return false;
    // Exact string match against dli_fname; watch_module stores both the resolved and the given
    // path, so either form the loader reports matches.
    for (const auto& module : modules)
        if (module == info.dli_fname)
            return true;
    return false;
}

void log_handler(int level, const char* format, va_list args, void* param) {
    char text[4096];
    // Lines longer than 4095 bytes are cut off; vsnprintf always terminates the buffer.
    vsnprintf(text, sizeof(text), format, args);
    auto& state = log_state();
    std::lock_guard lock(state.mutex);
    // The stack is walked while the lock is held, so concurrent log calls are recorded one at a
    // time and in order.
    const bool ours = called_from(state.modules);
    state.lines.push_back({level, text, ours});
    // `param` is the capture's echo_ flag, read on each line, so echoing to stderr can be switched
    // on or off while logging runs.
    if (param && static_cast<std::atomic<bool>*>(param)->load())
        std::fprintf(stderr, "[obs] %s\n", text);
}

} // namespace

LogCapture::LogCapture() {
    // Warm up backtrace() outside the handler: its first call loads libgcc.
    void* frame[1];
    backtrace(frame, 1);
    // The handler is process-wide; passing &echo_ ties it to this object, so it must not outlive
    // it, which the destructor ensures.
    base_set_log_handler(log_handler, &echo_);
}

LogCapture::~LogCapture() {
    base_set_log_handler(nullptr, nullptr);
}

void LogCapture::watch_module(const std::string& path) {
    auto& state = log_state();
    std::lock_guard lock(state.mutex);
    char resolved[PATH_MAX];
    // Both the resolved path and the path as given are stored, because the loader may report
    // either.
    state.modules.push_back(realpath(path.c_str(), resolved) ? resolved : path);
    state.modules.push_back(path);
}

std::vector<LogLine> LogCapture::lines() const {
    auto& state = log_state();
    std::lock_guard lock(state.mutex);
    // A copy is returned, so callers can read it without holding the lock while new lines come in.
    return state.lines;
}

std::vector<LogLine> LogCapture::module_lines() const {
    std::vector<LogLine> ours;
    for (auto& line : lines())
        if (line.from_module)
            ours.push_back(line);
    return ours;
}

// ---------------------------------------------------------------------------------------------
// libobs

bool startup(const HostOptions& options) {
    if (!obs_startup("en-US", nullptr, nullptr))
        return false;
    obs_audio_info audio{};
    // Audio is fixed at 48 kHz stereo; only the video size and frame rate come from the options.
    audio.samples_per_sec = 48000;
    audio.speakers = SPEAKERS_STEREO;
    if (!obs_reset_audio(&audio))
        return false;
    obs_video_info video{};
    video.graphics_module = "libobs-opengl";
    video.fps_num = options.fps;
    video.fps_den = 1;
    video.base_width = video.output_width = options.width;
    video.base_height = video.output_height = options.height;
    video.output_format = VIDEO_FORMAT_BGRA;
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_709;
    video.range = VIDEO_RANGE_PARTIAL;
    video.scale_type = OBS_SCALE_BILINEAR;
    // Each step returns false as soon as one fails; obs_startup has already run by then.
    return obs_reset_video(&video) == OBS_VIDEO_SUCCESS;
}

void shutdown() {
    obs_shutdown();
}

obs_module_t* load_module(const std::string& path, const std::string& data_dir) {
    obs_module_t* module = nullptr;
    const std::string data =
        data_dir.empty() ? path.substr(0, path.find_last_of('/')) + "/data" : data_dir;
    if (obs_open_module(&module, path.c_str(), data.c_str()) != MODULE_SUCCESS)
        return nullptr;
    if (!obs_init_module(module))
        return nullptr;
    return module;
}

void release_and_wait(obs_source_t* source) {
    // The weak reference, taken before the release, is the only way to see when the source is
    // really gone.
    obs_weak_source_t* weak = obs_source_get_weak_source(source);
    obs_source_release(source);
    if (!wait_until([&] { return obs_weak_source_expired(weak); }, std::chrono::seconds(30)))
        std::fprintf(stderr, "release_and_wait: the source still lives after 30 s\n");
    // An empty task on the destroy queue with wait set returns only once the destruction work
    // queued before it has run.
    obs_queue_task(OBS_TASK_DESTROY, [](void*) {}, nullptr, true);
    obs_weak_source_release(weak);
}

// ---------------------------------------------------------------------------------------------
// Output

OutputTap::OutputTap() {
    // A null conversion asks for frames in the output format set by startup, BGRA.
    obs_add_raw_video_callback(nullptr, on_frame, this);
}

OutputTap::~OutputTap() {
    obs_remove_raw_video_callback(on_frame, this);
}

void OutputTap::on_frame(void* param, video_data* frame) {
    auto* self = static_cast<OutputTap*>(param);
    obs_video_info info{};
    if (!obs_get_video_info(&info))
        return;
    std::lock_guard lock(self->mutex_);
    Frame& out = self->frame_;
    out.width = info.output_width;
    out.height = info.output_height;
    // The size comes from the current video info rather than the frame; the buffer holds 4 bytes
    // per pixel with no padding.
    out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
    // Copied row by row because linesize may be larger than width × 4.
    for (uint32_t y = 0; y < out.height; ++y)
        std::memcpy(&out.bgra[static_cast<size_t>(y) * out.width * 4],
                    frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], out.width * 4);
    ++out.sequence;
    self->changed_.notify_all();
}

bool OutputTap::wait_for(const std::function<bool(const Frame&)>& check,
                         std::chrono::milliseconds timeout, Frame* out) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only frames that arrive after the call are checked; the one already held is not.
    uint64_t seen = frame_.sequence;
    while (true) {
        // Several frames may arrive between wakeups; only the latest of them is checked.
        if (!changed_.wait_until(lock, deadline, [&] { return frame_.sequence != seen; }))
            return false;
        seen = frame_.sequence;
        if (check(frame_)) {
            if (out)
                *out = frame_;
            return true;
        }
    }
}

OutputTap::Frame OutputTap::latest() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

// ---------------------------------------------------------------------------------------------
// Audio

AudioTap::AudioTap(obs_source_t* source) : source_(source) {
    obs_source_add_audio_capture_callback(source_, on_audio, this);
}

AudioTap::~AudioTap() {
    obs_source_remove_audio_capture_callback(source_, on_audio, this);
}

void AudioTap::on_audio(void* param, obs_source_t*, const audio_data* audio, bool) {
    auto* self = static_cast<AudioTap*>(param);
    float peak = 0;
    double sum_squares = 0;
    // Only the first plane of samples is measured.
    if (audio->data[0]) {
        const auto* samples = reinterpret_cast<const float*>(audio->data[0]);
        for (uint32_t i = 0; i < audio->frames; ++i) {
            peak = std::max(peak, std::fabs(samples[i]));
            sum_squares += double(samples[i]) * samples[i];
        }
    }
    // The sums are made without the lock and merged under it, so readers wait only for the merge.
    std::lock_guard lock(self->mutex_);
    self->frames_ += audio->frames;
    self->peak_ = std::max(self->peak_, peak);
    self->sum_squares_ += sum_squares;
}

uint64_t AudioTap::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

float AudioTap::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

float AudioTap::rms() const {
    std::lock_guard lock(mutex_);
    // RMS over every frame since construction; reset_peak leaves it unchanged.
    return frames_ ? float(std::sqrt(sum_squares_ / double(frames_))) : 0.0f;
}

void AudioTap::reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Frame counter

namespace {

constexpr const char* kCounterId = "orvanto_host_frame_counter";
thread_local FrameCounter* g_counter_being_made = nullptr;

void register_counter_type() {
    // A function-local static runs this registration once, even if FrameCounters are built from
    // several threads.
    static const bool registered = [] {
        obs_source_info info{};
        info.id = kCounterId;
        info.type = OBS_SOURCE_TYPE_FILTER;
        info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
        info.get_name = [](void*) { return "Frame counter"; };
        // create hands libobs the FrameCounter under construction, so on_frame's data pointer is
        // that object; destroy does nothing because the FrameCounter owns itself.
        info.create = [](obs_data_t*, obs_source_t*) -> void* { return g_counter_being_made; };
        info.destroy = [](void*) {};
        info.filter_video = FrameCounter::on_frame;
        obs_register_source(&info);
        return true;
    }();
    (void)registered;
}

} // namespace

FrameCounter::FrameCounter(obs_source_t* source) : source_(source) {
    register_counter_type();
    // The pointer is set only around the creation, in which create runs, and cleared straight
    // after, so a later creation of this type gets null.
    g_counter_being_made = this;
    filter_ = obs_source_create_private(kCounterId, "frame counter", nullptr);
    g_counter_being_made = nullptr;
    if (filter_)
        obs_source_filter_add(source_, filter_);
}

FrameCounter::~FrameCounter() {
    if (filter_) {
        obs_source_filter_remove(source_, filter_);
        // The filter is detached and waited on until it is destroyed, so on_frame cannot run after
        // this object is gone.
        release_and_wait(filter_);
    }
}

obs_source_frame* FrameCounter::on_frame(void* data, obs_source_frame* frame) {
    auto* self = static_cast<FrameCounter*>(data);
    // Null data or a null frame is passed on untouched; each other frame is counted and returned
    // unchanged, so the filter never alters the video.
    if (self && frame) {
        self->frames_.fetch_add(1);
        self->width_ = frame->width;
        self->height_ = frame->height;
    }
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Scene

Stage::Stage(obs_source_t* source) {
    scene_ = obs_scene_create_private("orvanto-stage");
    obs_scene_add(scene_, source);
    // Channel 0 is the one that OutputTap and the mixed output see.
    obs_set_output_source(0, obs_scene_get_source(scene_));
}

Stage::~Stage() {
    // The channel is cleared before the scene is released, so the output no longer refers to it.
    obs_set_output_source(0, nullptr);
    obs_scene_release(scene_);
}

// ---------------------------------------------------------------------------------------------
// Helpers

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked at least once, so a zero timeout still succeeds when it already
    // holds; it is polled every 10 ms after that.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string panel_status(obs_source_t* source) {
    obs_properties_t* props = obs_source_properties(source);
    std::string text;
    // Empty when the source has no property named "status".
    if (obs_property_t* status = obs_properties_get(props, "status"))
        text = obs_property_description(status);
    obs_properties_destroy(props);
    return text;
}

bool save_png(const OutputTap::Frame& frame, const std::string& path) {
    if (frame.bgra.empty())
        return false;
    const std::string raw = path + ".bgra";
    {
        std::ofstream out(raw, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(frame.bgra.data()),
                  static_cast<std::streamsize>(frame.bgra.size()));
        if (!out)
            return false;
    }
    // ImageMagick's own `convert`; another program of that name may come first on the PATH.
    const std::string convert =
        access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    const std::string command = convert + " -size " + std::to_string(frame.width) + "x" +
                                std::to_string(frame.height) + " -depth 8 'bgra:" + raw + "' '" +
                                path + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // The raw file is removed whether or not the conversion succeeded; only a zero exit status
    // counts as success.
    std::remove(raw.c_str());
    return status == 0;
}

} // namespace tarvi::host
