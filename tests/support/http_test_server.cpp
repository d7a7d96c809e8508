/*
 * Both constructors end in record(), which sets the limits and installs two hooks on the httplib
 * server: one runs before routing and fills arrivals_, the other runs as the logger and fills
 * exchanges_. start() binds on the caller's thread and gives the blocking accept loop to thread_.
 * The hooks run on pool threads, so mutex_ guards both lists and the accessors return copies.
 */
#include "support/http_test_server.h"

namespace velmora::testing {
namespace {

// Leaves body and status at their defaults, because the pre-routing hook runs before httplib has
// read the body or chosen a status.
HttpTestServer::Seen seenOf(const httplib::Request& request) {
    HttpTestServer::Seen seen;
    seen.method = request.method;
    seen.path = request.path;
    seen.params = request.params;
    seen.headers = request.headers;
    seen.remotePort = request.remote_port;
    return seen;
}

}  // namespace

std::string HttpTestServer::Seen::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool HttpTestServer::Seen::hasHeader(const std::string& name) const {
    return headers.find(name) != headers.end();
}

std::string HttpTestServer::Seen::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {
    record();
}

HttpTestServer::HttpTestServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    record();
}

HttpTestServer::~HttpTestServer() {
    {
        // The flag is set under the mutex so that a pause() between testing it and falling asleep
        // cannot miss the notification. Handlers must be woken before the join, which waits for
        // the requests in progress.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void HttpTestServer::record() {
    // httplib keeps a pool thread on a connection while it stays open, so further connections
    // queue once 16 are being served.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(5);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(seenOf(request));
        // Unhandled lets the request go on to the test's routes.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        Seen seen = seenOf(request);
        seen.body = request.body;
        seen.status = response.status;
        std::lock_guard<std::mutex> lock(mutex_);
        exchanges_.push_back(std::move(seen));
    });
}

bool HttpTestServer::start() {
    if (!server_->is_valid())
        return false;
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // On a timeout thread_ stays joinable, and the destructor stops and joins it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string HttpTestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpTestServer::Seen> HttpTestServer::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::vector<HttpTestServer::Seen> HttpTestServer::exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

bool HttpTestServer::pause(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, so a full wait gives true and a stop gives false, at
    // once if stopping_ was already set.
    return !stopped_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

}  // namespace velmora::testing
