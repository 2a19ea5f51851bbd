#include "bench/obs/sim_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sim = tarvi::sim;

namespace obsbench {

bool SimProcess::start(const std::vector<sim::PhoneOptions>& phones, double drip) {
    int ready[2], control[2];
    if (pipe(ready) != 0 || pipe(control) != 0)
        return false;
    const std::string dir_template =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/orvanto-bench-sim-XXXXXX";
    std::string dir = dir_template;
    if (!mkdtemp(dir.data()))
        return false;
    path_ = dir + "/usbmuxd";
    dir_ = dir;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(control[1]);
        signal(SIGINT, SIG_IGN); // Ctrl-C reaches the parent, which ends us
        sim::Simulator simulator;
        char ok = 1;
        simulator.set_drip(drip);
        if (!simulator.start(path_))
            ok = 0;
        for (const auto& phone : phones) {
            if (ok && !simulator.attach(phone)) {
                std::fprintf(stderr, "simulator: %s\n", simulator.last_error().c_str());
                ok = 0;
            }
        }
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(1);
        char byte;
        while (read(control[0], &byte, 1) > 0) {
        }
        simulator.stop();
        _exit(0);
    }
    close(ready[1]);
    close(control[0]);
    control_ = control[1];
    char ok = 0;
    const bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return pid_ > 0 && started;
}

SimProcess::~SimProcess() {
    if (control_ >= 0)
        close(control_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    if (!dir_.empty())
        rmdir(dir_.c_str());
}

} // namespace obsbench
