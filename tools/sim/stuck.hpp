// Daemons that hold their client: the simulator dripping, silent or flooding on its first
// connection, or a listener that never accepts. For the tests of every caller of the client
// (the client itself, the source), which must all end by the exchange's deadline.
#pragma once

#include "platform/socket.hpp"
#include "tools/sim/simulator.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tarvi::sim {

// Sets USBMUXD_SOCKET_ADDRESS (or removes it, for nullptr) for one scope.
class ScopedAddress {
public:
    explicit ScopedAddress(const char* value);
    explicit ScopedAddress(const std::string& value) : ScopedAddress(value.c_str()) {}
    ~ScopedAddress();
    ScopedAddress(const ScopedAddress&) = delete;
    ScopedAddress& operator=(const ScopedAddress&) = delete;

private:
    bool had_value_ = false;
    std::string previous_;
};

// A Unix listener at `path` that never accepts, with its queue full: a connect to it can only
// wait.
class FullListener {
public:
    explicit FullListener(std::string path);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return full_; }
    std::string address() const { return "UNIX:" + path_; }

private:
    std::string path_;
    Socket listener_;
    std::vector<Socket> queued_;
    bool full_ = false;
};

// The ways in which a daemon can hold its client.
enum class Stuck {
    Drips,       // answers one byte every STUCK_DRIP_MS
    Silent,      // takes the request and never answers
    Floods,      // announces a 4 MiB answer and sends FLOOD_CHUNK bytes a millisecond, no end
    NeverAccepts // a FullListener
};
inline constexpr int STUCK_DRIP_MS = 300;

struct StuckCase {
    const char* name;
    Stuck kind;
};
inline constexpr StuckCase STUCK_DAEMONS[] = {
    {"drips one byte every 300 ms", Stuck::Drips},
    {"accepts and stays silent", Stuck::Silent},
    {"floods a 4 MiB answer, never finishing it", Stuck::Floods},
    {"never accepts: its queue is full", Stuck::NeverAccepts},
};

// What the simulator does on a connection to be stuck `how` (not NeverAccepts, which is no
// script); `answer` is what a drip sends.
Script stuck_script(Stuck how, const Bytes& answer);

// A daemon stuck in one of those ways at `path`, reached through USBMUXD_SOCKET_ADDRESS while it
// exists. Its first connection is the stuck one; later ones get the simulator's usual answers
// (no phone attached).
class StuckDaemon {
public:
    // `answer` is what the dripping daemon sends: an answer that would be taken if it came in
    // time.
    StuckDaemon(Stuck how, const std::string& path, const Bytes& answer);
    bool ready() const { return ready_; }
    // What the simulator's connections carried (none for NeverAccepts).
    std::vector<Seen> finish();

private:
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<FullListener> full_;
    std::unique_ptr<ScopedAddress> address_;
    bool ready_ = false;
};

} // namespace tarvi::sim
