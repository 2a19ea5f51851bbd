/*
 * Runs a Simulator in a forked child so that its memory, descriptors and CPU time stay out of this
 * process's figures. Two pipes tie the processes together. The child writes one byte on the ready
 * pipe saying whether the simulator started and attached every phone, then blocks reading the
 * control pipe. The destructor closes the parent's control end, reaps the child and tries to
 * remove the temporary directory.
 */
#include "bench/obs/sim_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim = tarvi::sim;

namespace obsbench {

bool SimProcess::start(const std::vector<sim::PhoneOptions>& phones, double drip) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    tarvi::UniqueFd ready_read(fds[0]);
    tarvi::UniqueFd ready_write(fds[1]);
    if (pipe(fds) != 0)
        return false;
    tarvi::UniqueFd control_read(fds[0]);
    tarvi::UniqueFd control_write(fds[1]);
    const std::string dir_template =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/orvanto-bench-sim-XXXXXX";
    std::string dir = dir_template;
    if (!mkdtemp(dir.data()))
        return false;
    path_ = dir + "/usbmuxd";
    dir_ = dir;
    // Flushes stdio buffers before fork so that output still buffered here is not written a second
    // time by the child.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        ready_read.reset();
        // The child has to close its copy of the control write end, or its own read below would
        // never see end of file.
        control_write.reset();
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
        if (write(ready_write.get(), &ok, 1) != 1 || !ok)
            _exit(1);
        char byte;
        while (read(control_read.get(), &byte, 1) > 0) {
        }
        simulator.stop();
        _exit(0);
    }
    // Closing the parent's copy of the ready write end lets the read below return 0, and start
    // fail, if the child dies before writing.
    ready_write.reset();
    control_read.reset();
    control_ = std::move(control_write);
    char ok = 0;
    const bool started = read(ready_read.get(), &ok, 1) == 1 && ok == 1;
    return pid_ > 0 && started;
}

SimProcess::~SimProcess() {
    control_.reset(); // the child serves until this end closes
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    if (!dir_.empty())
        rmdir(dir_.c_str());
}

} // namespace obsbench
