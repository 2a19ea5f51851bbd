// The phone simulators run in processes of their own, so that this process's memory, descriptors
// and CPU time are libobs's and the plug-in's only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "tools/sim/simulator.hpp"

namespace obsbench {

// A Simulator in a child process of its own: serves until this process closes `control` (or
// ends).
class SimProcess {
public:
    // `drip`: seconds before each byte of every answer (0: answers at once).
    bool start(const std::vector<tarvi::sim::PhoneOptions>& phones, double drip = 0);
    ~SimProcess();
    std::string address() const { return "UNIX:" + path_; }

private:
    pid_t pid_ = -1;
    tarvi::UniqueFd control_;
    std::string path_, dir_;
};

} // namespace obsbench
