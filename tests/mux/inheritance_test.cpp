// What a helper process inherits from the client. OBS starts helpers (the recording muxer, for
// one) with posix_spawn while sources stream; a connection to the daemon or a tunnel that such a
// helper inherited would stay open after the client closed its own descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mux/devices.hpp"
#include "mux/exchange.hpp"
#include "platform/socket.hpp"
#include "tests/mux/mux_fixture.hpp"
#include "tests/support/support.hpp"
#include "tools/sim/simulator.hpp"

extern char** environ;

namespace muxtest {
namespace {

// What /proc/<pid>/<entry> links to ("socket:[1234]", a path, ...); empty when it is gone.
std::string link_of(const std::string& pid, const std::string& entry) {
    char target[PATH_MAX];
    const std::string path = "/proc/" + pid + "/" + entry;
    const ssize_t size = readlink(path.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// Every open descriptor of this process, with what it links to.
std::map<int, std::string> own_descriptors() {
    std::map<int, std::string> links;
    for (const int fd : testsupport::open_fds())
        links[fd] = link_of("self", "fd/" + std::to_string(fd));
    return links;
}

// Every open descriptor of process `pid`, with what it links to.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> links;
    const std::string pid_text = std::to_string(pid);
    DIR* dir = opendir(("/proc/" + pid_text + "/fd").c_str());
    if (!dir)
        return links;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            links[std::atoi(entry->d_name)] = link_of(pid_text, "fd/" + std::string(entry->d_name));
    }
    closedir(dir);
    return links;
}

// Starts `cat` the way libobs starts its helpers (posix_spawn; standard input from a pipe) and
// returns its descriptors once it runs; then closes the pipe, so that it ends, and reaps it.
std::map<int, std::string> helper_descriptors() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    tarvi::Socket read_end(ends[0]);
    tarvi::Socket write_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    read_end.reset();
    if (error != 0) {
        ADD_FAILURE() << "posix_spawnp cat: " << std::strerror(error);
        return {};
    }
    // The descriptors are read once the child runs cat, not while it is still a copy of this
    // process.
    const std::string own_program = link_of("self", "exe");
    const std::string pid_text = std::to_string(pid);
    const bool running = testsupport::eventually([&] {
        const std::string program = link_of(pid_text, "exe");
        return !program.empty() && program != own_program;
    });
    std::map<int, std::string> links;
    if (running)
        links = descriptors_of(pid);
    else
        ADD_FAILURE() << "cat never ran";
    write_end.reset();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cat ended with " << status;
    return links;
}

struct HeldCase {
    const char* name;
    std::string address;                 // USBMUXD_SOCKET_ADDRESS meanwhile
    std::function<tarvi::Socket()> open; // what the client holds while the helper starts
    bool streams = false;                // bytes of the phone's stream arrive on it
};

TEST_F(MuxTest, AHelperStartedMeanwhileInheritsNothingTheClientOpened) {
    tarvi::sim::Simulator simulator;
    tarvi::sim::PhoneOptions phone;
    phone.id = 7;
    phone.width = 160;
    phone.height = 120;
    ASSERT_TRUE(simulator.attach(phone)) << simulator.last_error();
    ASSERT_TRUE(simulator.start()) << simulator.last_error();
    Simulator tcp_daemon;
    ASSERT_TRUE(start_recording(tcp_daemon, socket_path(), Transport::Tcp));

    const std::string unix_address = "UNIX:" + simulator.path();
    const HeldCase cases[] = {
        {"a connection to the daemon over a Unix socket", unix_address,
         [] { return tarvi::detail::service_socket(); }},
        {"a connection to the daemon over TCP", tcp_daemon.address(),
         [] { return tarvi::detail::service_socket(); }},
        {"a tunnel to the phone", unix_address, [] { return tarvi::connect_device(7); }, true},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedAddress address(c.address);
        const std::map<int, std::string> before = own_descriptors();
        tarvi::Socket held = c.open();
        ASSERT_TRUE(held);
        if (c.streams) {
            char byte = 0;
            ASSERT_EQ(read(held.get(), &byte, 1), 1) << "the phone's stream flows";
        }
        // Whatever this process opened since: the client's descriptor, and the daemon's end of
        // the connection when the daemon runs in this process.
        std::set<std::string> opened;
        for (const auto& [fd, link] : own_descriptors()) {
            if (!before.contains(fd) || before.at(fd) != link)
                opened.insert(link);
        }
        const std::string held_link = link_of("self", "fd/" + std::to_string(held.get()));
        ASSERT_TRUE(opened.contains(held_link)) << held_link;

        for (const auto& [fd, link] : helper_descriptors())
            EXPECT_FALSE(opened.contains(link)) << "the helper holds " << link << " as " << fd;
    }
    EXPECT_EQ(tcp_daemon.finish().size(), 1u);
}

} // namespace
} // namespace muxtest
