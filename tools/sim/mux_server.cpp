// The daemon side of the simulator: accepts clients and answers usbmuxd's requests on them
// ("ListDevices", "Connect", and the binary protocol's refusal) with property lists, as Debian's
// usbmuxd does. A successful "Connect" hands the connection to the stream writer.
#include "tools/sim/simulator_impl.hpp"

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"
#include "platform/socket.hpp"
#include "tools/sim/media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace tarvi::sim {
namespace {

// usbmuxd's side of the protocol.
constexpr uint32_t MUX_MAX_REQUEST = 65536; // the daemon drops connections with larger headers
// These are the header's version field. `serve` answers every version other than 1 with a binary
// result.
constexpr uint32_t MUX_VERSION_BINARY = 0;
constexpr uint32_t MUX_VERSION_PLIST = 1;
// These are the header's message field: 1 is a binary result and 8 is a property list.
constexpr uint32_t MUX_MESSAGE_RESULT = 1;
constexpr uint32_t MUX_MESSAGE_PLIST = 8;
// Result numbers go out either as the "Number" of a Result plist or as the four bytes that end a
// binary result.
constexpr uint32_t RESULT_OK = 0;
constexpr uint32_t RESULT_BAD_COMMAND = 1;
constexpr uint32_t RESULT_BAD_DEVICE = 2;
constexpr uint32_t RESULT_CONNECTION_REFUSED = 3;
constexpr uint32_t RESULT_BAD_VERSION = 6;
// 52148 is 0xCBB4, so a Connect must carry PortNumber 0xB4CB (46283). `serve` refuses every other
// value, and a missing one as well.
constexpr uint32_t STREAM_PORT = 52148;
// "PortNumber" carries the port's bytes in network order read as a little-endian number.
constexpr uint32_t STREAM_PORT_ON_WIRE = ((STREAM_PORT & 0xFF) << 8) | (STREAM_PORT >> 8);
// These values are reported unchanged for every phone in ListDevices.
constexpr uint64_t CONNECTION_SPEED = 480000000;
constexpr uint64_t PRODUCT_ID = 0x12A8;

} // namespace

// Runs until poll fails with an error other than EINTR or the wake pipe becomes readable. A wake
// while `finishing` is false returns at once. A wake while it is true switches to draining: only
// the listener is polled, with a zero time-out, and the loop returns once no client is waiting.
// Each accepted client is served on its own thread, and finished threads are reaped on the next
// accept.
void Simulator::Impl::accept_loop() {
    // Once woken by `finish`, the connections already waiting are still taken.
    bool draining = false;
    for (;;) {
        // fds[1] is the wake pipe. While draining, poll looks only at fds[0] and does not wait.
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        const int ready = ::poll(fds, draining ? 1 : 2, draining ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0)
            return; // drained
        // The wake pipe is checked before the listener, so a wake wins when both are ready.
        if (!draining && fds[1].revents != 0) {
            if (!finishing)
                return;
            draining = true;
            continue;
        }
        // An error or hang-up on the listener without POLLIN just polls again.
        if ((fds[0].revents & POLLIN) == 0)
            continue;
#ifdef SOCK_CLOEXEC
        // accept4 sets close-on-exec in the same call. The fallback sets it only after the accept.
        tarvi::Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
#else
        tarvi::Socket client(::accept(listener.get(), nullptr, nullptr));
        if (client.get() >= 0)
            set_cloexec(client.get());
#endif
        // EINTR, ECONNABORTED and EAGAIN retry at once. Any other failure sleeps 50 ms first, so
        // the loop does not spin.
        if (client.get() < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // out of descriptors
            continue;
        }
        set_no_sigpipe(client.get());
        // Finished workers are moved out under the lock and joined after it is released, so the
        // wait for a thread never holds the mutex.
        std::list<Worker> done;
        {
            std::lock_guard lock(mutex);
            for (auto it = workers.begin(); it != workers.end();) {
                // `next` is taken before the splice because the spliced node then belongs to
                // `done`, and advancing it would walk that list.
                auto next = std::next(it);
                if (it->connection->finished)
                    done.splice(done.end(), workers, it);
                it = next;
            }
            // When `stopping` is set, the client is neither served nor kept.
            if (!stopping) {
                auto connection = std::make_shared<Connection>(std::move(client));
                // Scripts queued by `expect` are used in order, one per connection. The default
                // script gets client thread id -1, which makes interrupt_client do nothing.
                if (!scripts.empty()) {
                    connection->script = std::move(scripts.front());
                    scripts.pop_front();
                } else if (default_script) {
                    connection->script = QueuedScript{*default_script, {}, -1};
                }
                // The record slot is reserved in accept order, so records match connections
                // whatever order their threads finish in.
                if (recording) {
                    connection->record = records.size();
                    records.emplace_back();
                }
                try {
                    // The thread holds its own shared_ptr, so the Connection stays alive while it
                    // runs.
                    std::thread thread([this, connection] {
                        if (connection->script)
                            serve_script(*connection);
                        else
                            serve(*connection);
                        // `finished` is set last, under the mutex, so a thread is reaped only
                        // after its record has been written.
                        connection->close();
                        std::lock_guard recorded(mutex);
                        if (connection->record)
                            records[*connection->record] = std::move(connection->seen);
                        connection->finished = true;
                    });
                    // The reserved record is the last entry, because the lock has been held since
                    // it was appended, so the catch below can pop it.
                    workers.push_back({std::move(connection), std::move(thread)});
                } catch (const std::system_error&) {
                    // No thread for it: the connection's destructor drops the client.
                    if (connection->record)
                        records.pop_back();
                }
            }
        }
        for (Worker& worker : done)
            worker.thread.join();
    }
}

// Sends one answer: at once, or one byte every `drip` seconds, as a daemon that hangs or is
// overloaded would. False when the client has gone or the connection was ended.
bool Simulator::Impl::send_answer(Connection& connection, std::span<iovec> parts) {
    // `drip` is read once per answer under the mutex, so a change takes effect from the next
    // answer.
    double seconds;
    {
        std::lock_guard lock(mutex);
        seconds = drip;
    }
    if (seconds <= 0)
        return write_all(connection.fd(), parts);
    // For example, a drip of 0.5 s sends a 20-byte binary result over about 10 s. The wait comes
    // before every byte, including the first.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (const iovec& part : parts) {
        for (std::size_t i = 0; i < part.iov_len; ++i) {
            if (!connection.wait_until(Clock::now() + interval))
                return false;
            iovec byte{static_cast<uint8_t*>(part.iov_base) + i, 1};
            if (!write_all(connection.fd(), {&byte, 1}))
                return false;
        }
    }
    return true;
}

bool Simulator::Impl::reply(Connection& connection, uint32_t tag, const Plist& body) {
    const std::optional<std::string> xml = body.to_xml();
    // A plist that fails to serialise counts like a lost client: the callers in `serve` then
    // return.
    if (!xml)
        return false;
    // The answer is framed with version 1, message 8 and the request's tag.
    Bytes message = answer(*xml, tag);
    iovec part{message.data(), message.size()};
    return send_answer(connection, {&part, 1});
}

bool Simulator::Impl::reply_result(Connection& connection, uint32_t tag, uint32_t number) {
    Plist body = Plist::new_dict();
    body.set_string("MessageType", "Result");
    body.set_uint("Number", number);
    return reply(connection, tag, body);
}

Plist Simulator::Impl::device_list() {
    // The phones are copied under the lock so the plist is built without holding the mutex, and
    // the shared pointers keep each phone alive meanwhile.
    std::vector<std::shared_ptr<Phone>> attached;
    {
        std::lock_guard lock(mutex);
        attached = phones;
    }
    Plist list(plist_new_array());
    for (const auto& phone : attached) {
        const PhoneOptions& o = phone->options;
        Plist properties = Plist::new_dict();
        properties.set_uint("ConnectionSpeed", CONNECTION_SPEED);
        properties.set_string("ConnectionType", o.connection_type);
        properties.set_uint("DeviceID", o.id);
        properties.set_uint("LocationID", 0);
        properties.set_uint("ProductID", PRODUCT_ID);
        properties.set_string("SerialNumber", o.serial);
        // The daemon puts DeviceID at both levels: libusbmuxd reads it from "Properties",
        // other clients from the entry itself.
        Plist entry = Plist::new_dict();
        entry.set_uint("DeviceID", o.id);
        entry.set_string("MessageType", "Attached");
        entry.set("Properties", std::move(properties));
        // The array receives a copy of the entry.
        plist_array_append_item(list.get(), plist_copy(entry.get()));
    }
    // With no phones, the answer is a dict whose DeviceList is an empty array.
    Plist listing = Plist::new_dict();
    listing.set("DeviceList", std::move(list));
    return listing;
}

// Answers requests one after another. It returns when a read or a send fails, or after any Connect
// that reaches the stream.
void Simulator::Impl::serve(Connection& connection) {
    const int fd = connection.fd();
    for (bool opening = true;; opening = false) {
        // A length outside [16, MUX_MAX_REQUEST] drops the connection, as the daemon does.
        const MuxMessage got = read_message(fd, MUX_MAX_REQUEST);
        // Only the first request is recorded, even when it was incomplete.
        if (opening && connection.record)
            connection.seen.request = got.copy();
        // An incomplete message means end of file, a short read, or a length out of range. The
        // connection is then dropped without an answer.
        if (!got.complete)
            return;
        const uint32_t version = got.version;
        const uint32_t message = got.message;
        const uint32_t tag = got.tag;

        // For example, version 0 gets result 1 (bad command) and version 2 gets result 6. The
        // result's length is 16 + 4 = 20, and the request's tag is echoed.
        if (version != MUX_VERSION_PLIST) {
            // Binary protocol (or an unknown version): a 20-byte binary result.
            Bytes result = header(MUX_HEADER_SIZE + 4, MUX_VERSION_BINARY, MUX_MESSAGE_RESULT, tag);
            append_le32(result,
                        version == MUX_VERSION_BINARY ? RESULT_BAD_COMMAND : RESULT_BAD_VERSION);
            iovec part{result.data(), result.size()};
            if (!send_answer(connection, {&part, 1}))
                return;
            continue;
        }
        // A version-1 header whose message is not 8 gets a plist Result with bad command.
        if (message != MUX_MESSAGE_PLIST) {
            if (!reply_result(connection, tag, RESULT_BAD_COMMAND))
                return;
            continue;
        }
        const Plist& request = got.dict;
        const std::optional<std::string> type = request["MessageType"].string();
        // A body that did not parse to a dict, or has no string MessageType, gets no answer, and
        // the loop waits for the next request.
        if (!request.view().is_dict() || !type)
            continue; // the daemon leaves such requests unanswered

        if (*type == "ListDevices") {
            if (!reply(connection, tag, device_list()))
                return;
        } else if (*type == "Connect") {
            // A missing or out-of-range DeviceID leaves `id` empty, so no phone matches and the
            // answer is bad device.
            const std::optional<uint32_t> id = request["DeviceID"].uint32();
            const std::optional<uint32_t> port = request["PortNumber"].uint32();
            std::shared_ptr<Phone> phone;
            {
                std::lock_guard lock(mutex);
                // The loop does not break, so among phones sharing an id the last one listed wins.
                for (const auto& candidate : phones) {
                    if (id && candidate->options.id == *id)
                        phone = candidate;
                }
                connection.phone = phone;
            }
            if (!phone) {
                if (!reply_result(connection, tag, RESULT_BAD_DEVICE))
                    return;
                continue;
            }
            // A refusal leaves the connection open for another request, with no phone attached to
            // it.
            if (phone->options.refuse || port != STREAM_PORT_ON_WIRE) {
                {
                    std::lock_guard lock(mutex);
                    connection.phone.reset();
                }
                ++phone->refused;
                if (!reply_result(connection, tag, RESULT_CONNECTION_REFUSED))
                    return;
                continue;
            }
            ++phone->streams; // before `connections`, so that the two never show a gap
            // `first` is true only for the phone's first accepted stream.
            const bool first = phone->connections++ == 0;
            // If the OK result cannot be sent, the stream is skipped, but `streams` is still
            // restored.
            if (reply_result(connection, tag, RESULT_OK))
                stream(connection, *phone, first);
            --phone->streams;
            // No further request is read after a Connect is accepted.
            return; // the tunnel is closed with the stream
        } else {
            if (!reply_result(connection, tag, RESULT_BAD_COMMAND))
                return;
        }
    }
}

} // namespace tarvi::sim
