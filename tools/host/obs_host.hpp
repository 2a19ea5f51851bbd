// A headless libobs host for the demo and the tests: starts libobs (with an Xvfb display of its
// own when none is set), loads a module from a path, and observes what sources show and play.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <obs.h>

namespace tarvi::host {

// Starts `Xvfb` on a free display and sets DISPLAY when no display is set; stops it on
// destruction. Does nothing when DISPLAY is already set.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    int pid_ = -1;
    bool ok_ = false;
};

struct LogLine {
    int level = 0;
    std::string text;
    bool from_module = false; // logged from code inside the watched module
};

// The host's log, captured with base_set_log_handler from construction on.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Lines logged with a caller inside the shared object at `path` are marked from_module.
    void watch_module(const std::string& path);
    std::vector<LogLine> lines() const;
    std::vector<LogLine> module_lines() const;
    void echo(bool on) { echo_ = on; }

    struct State;

private:
    std::atomic<bool> echo_{false};
};

struct HostOptions {
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t fps = 30;
};

// obs_startup, audio (48 kHz stereo) and video (OpenGL, BGRA output) resets. False on failure.
[[nodiscard]] bool startup(const HostOptions& options);
void shutdown();

// Opens and initialises the module at `path` (absolute) with its data in `data_dir` (default:
// `data` beside the module); null on failure.
[[nodiscard]] obs_module_t* load_module(const std::string& path, const std::string& data_dir = {});

// Releases `source` and waits until libobs has run its destroy callback.
void release_and_wait(obs_source_t* source);

// Copies of the composited output frames (BGRA, width x height, rows packed).
class OutputTap {
public:
    OutputTap();
    ~OutputTap();
    OutputTap(const OutputTap&) = delete;
    OutputTap& operator=(const OutputTap&) = delete;

    struct Frame {
        uint32_t width = 0, height = 0;
        uint64_t sequence = 0;
        std::vector<uint8_t> bgra;
        const uint8_t* pixel(uint32_t x, uint32_t y) const { return &bgra[(y * width + x) * 4]; }
    };
    // Waits for an output frame newer than any seen before the call that satisfies `check`.
    [[nodiscard]] bool wait_for(const std::function<bool(const Frame&)>& check,
                                std::chrono::milliseconds timeout, Frame* out = nullptr);
    Frame latest() const;

private:
    static void on_frame(void* param, video_data* frame);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Frame frame_;
};

// Audio that a source plays (as libobs hands it to capture callbacks: float planar).
class AudioTap {
public:
    explicit AudioTap(obs_source_t* source);
    ~AudioTap();
    AudioTap(const AudioTap&) = delete;
    AudioTap& operator=(const AudioTap&) = delete;

    uint64_t frames() const;
    float peak() const; // largest absolute sample so far
    float rms() const;  // root mean square of every sample so far
    void reset_peak();

private:
    static void on_audio(void* param, obs_source_t* source, const audio_data* audio, bool muted);
    obs_source_t* source_;
    mutable std::mutex mutex_;
    uint64_t frames_ = 0;
    float peak_ = 0;
    double sum_squares_ = 0;
};

// Counts the video frames an asynchronous source outputs, through a filter of its own.
class FrameCounter {
public:
    explicit FrameCounter(obs_source_t* source);
    ~FrameCounter();
    FrameCounter(const FrameCounter&) = delete;
    FrameCounter& operator=(const FrameCounter&) = delete;

    uint64_t frames() const { return frames_.load(); }
    uint32_t width() const { return width_.load(); }
    uint32_t height() const { return height_.load(); }

    // The filter's video callback; `data` is the counter.
    static obs_source_frame* on_frame(void* data, obs_source_frame* frame);

private:
    obs_source_t* source_;
    obs_source_t* filter_ = nullptr;
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint32_t> width_{0}, height_{0};
};

// A scene holding `source`, set as output channel 0.
class Stage {
public:
    explicit Stage(obs_source_t* source);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

private:
    obs_scene_t* scene_ = nullptr;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout);

// The text of the "status" property of the source's properties panel.
std::string panel_status(obs_source_t* source);

// Writes a BGRA frame as a PNG (through ImageMagick's `convert`). False on failure.
[[nodiscard]] bool save_png(const OutputTap::Frame& frame, const std::string& path);

} // namespace tarvi::host
