/*
 * Relays TCP connections from a loopback port to another one and breaks off the first few after a
 * set number of bytes from the server, which gives tests an interrupted transfer. One thread
 * accepts, and starts a relay thread per connection. The threads poll for a short time at once, so
 * that they notice when the destructor sets stopping_.
 */
#include "support/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::testing {
namespace {

// The longest one poll waits, and so roughly how long a quiet thread takes to notice a stop or its
// deadline.
constexpr int kPollMs = 100;

// Sends all `size` bytes; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it, SIGPIPE would end
        // the test process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

CuttingProxy::CuttingProxy(int upstreamPort, Options options)
    : upstreamPort_(upstreamPort), options_(options) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses listener_.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
    // The order matters: only the acceptor adds relays, so once it is joined the list is final.
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        relays.swap(relays_);
    }
    for (std::thread& relay : relays)
        relay.join();
    if (listener_ >= 0)
        ::close(listener_);
}

std::string CuttingProxy::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CuttingProxy::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // With connections at 2, the first two accepted are cut and the third passes whole.
        const bool cut = toCut_ < options_.connections;
        if (cut)
            ++toCut_;
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client, cut] { relay(client, cut); });
    }
}

// Owns `client` and closes it on every way out.
void CuttingProxy::relay(int client, bool cut) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(upstreamPort_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.limit;
    std::size_t left = options_.cutAfter;
    char buffer[65536];
    bool open = true;
    while (open && !stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, kPollMs) <= 0)
            continue;
        // Hang-ups and errors are read as well, so that recv reports the end; ignoring them would
        // make poll return at once, over and over.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            open = got > 0 && sendAll(server, buffer, static_cast<std::size_t>(got));
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::size_t room = sizeof buffer;
            // Never reads past the cut. With cutAfter at 100000, a full first read takes 65536
            // bytes and leaves 34464 for the rest.
            if (cut)
                room = std::min(room, left);
            const ssize_t got = ::recv(server, buffer, room, 0);
            open = got > 0 && sendAll(client, buffer, static_cast<std::size_t>(got));
            if (open && cut) {
                left -= static_cast<std::size_t>(got);
                if (left == 0) {
                    // Counted only once the whole allowance has reached the client's socket, so a
                    // connection that ends earlier is not a cut.
                    ++cuts_;
                    open = false;
                }
            }
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace velmora::testing
