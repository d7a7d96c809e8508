// ostrum::net::NetRequest and the handler contract: one HTTP(S) exchange, what
// the caller asks for and what the net queue reports back.
//
// The usage pattern, common to every caller:
//
//   auto request = std::make_shared<ostrum::net::NetRequest>(url);
//   std::string body;
//   auto handler = std::make_shared<ostrum::net::SaveToString>(&body, 0);
//   request->setHandler(handler);
//   std::future<void> done = request->completion.get_future();
//   queue.queue_action(request);
//   done.wait();
//   if (request->result == 1) ... use body ...
//
// Ownership: requests and handlers are shared (std::shared_ptr) between the
// caller and the queue until `completion` is set. The caller fills the request
// before queueing it and reads it once `completion` is set; in between only
// the queue's worker thread touches it, except `abort`, which any thread may
// set at any time. Every handler callback runs on the queue's single worker
// thread and must not block; `finish` must not queue requests or shut the
// queue down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrum::net {

class NetHandler;

// Enumerators in camel case: system headers define DELETE as a macro.
enum class HttpMethod : std::int32_t { Get = 0, Post = 1, Put = 2, Delete = 3 };

// Outcome codes of NetRequest::result.
namespace results {
inline constexpr std::int32_t kPending = 0;  // not finished (also after a reset for a retry)
inline constexpr std::int32_t kSuccess = 1;  // transfer done, status below 400, handler agreed
inline constexpr std::int32_t kFailed =
    2;  // transfer error, status >= 400, write or finish failure
inline constexpr std::int32_t kTimedOut = 3;
inline constexpr std::int32_t kNoNetwork = 4;   // no network connection was available
inline constexpr std::int32_t kUnresolved = 5;  // the host name did not resolve
inline constexpr std::int32_t kAborted = 6;     // through `abort`, or cancelled by shutdown
}  // namespace results

// Answers of NetHandler::finish.
namespace answers {
inline constexpr std::int32_t kAccept = 0;  // the outcome stands; a success becomes `result` 1
inline constexpr std::int32_t kFail = 1;    // the exchange failed
inline constexpr std::int32_t kRetry = 2;   // run the request again
}  // namespace answers

class NetRequest {
  public:
    // Stores `address` as `url`, derives `host` from it and leaves every
    // other field at its default. `host` is the second group of the regular
    // expression "https?://([^/:]+@)?([^/:]+).*" matched against the whole
    // URL: the host without user information, port or path; empty when the
    // URL does not match (not HTTP or HTTPS, for instance).
    explicit NetRequest(const std::string& address);
    NetRequest(const NetRequest&) = delete;
    NetRequest& operator=(const NetRequest&) = delete;

    void setHandler(std::shared_ptr<NetHandler> newHandler) { handler = std::move(newHandler); }
    std::shared_ptr<NetHandler> getHandler() const { return handler; }
    const std::string& getHost() const { return host; }

    // How log lines name this request: `host` when `describeByHost` is set
    // (so that paths and queries stay out of the log), otherwise `url`.
    const std::string& getDescription() const;

    // Sets the header "Content-Type", replacing an earlier value.
    void setContentType(const std::string& contentType);

    // For diagnostics: "name:value\n" for each header that has both, in map
    // order, then "\n", then `body`.
    std::string debugGetRequestString() const;

    // What the caller fills in.
    std::string url;
    std::string host;
    // The address connected to, filled when the exchange ends.
    std::string primaryIp;
    // Empty: the queue's user agent.
    std::string userAgent;
    // Sent for POST and PUT.
    std::string body;
    // Sent only when both name and value are non-empty.
    std::map<std::string, std::string> headers;
    HttpMethod method = HttpMethod::Get;
    // Set to 1 from any thread to stop the exchange at its next progress
    // report (any value other than 0 stops it).
    std::atomic<std::int32_t> abort{0};
    // Cookies (name to value) sent to `host`.
    std::map<std::string, std::string> cookies;
    // Accepted server public keys, each the Base64 text of the SHA-256 digest
    // of a DER-encoded public key; empty: no pinning.
    std::vector<std::string> pinnedKeys;
    std::shared_ptr<NetHandler> handler;
    // Limit for the whole exchange; 0: none.
    std::int64_t timeoutMs = 0;
    // When set, no attempt runs past it, retries and their waits included:
    // each attempt's time limit is what is left of it when the attempt starts
    // (or timeoutMs, when that is shorter), and a request that could only
    // start or run again after it ends timed out (`result` 3) instead.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // When above 0, the byte offset from which the transfer resumes.
    std::int64_t resumeFrom = 0;
    bool describeByHost = false;

    // What the queue fills in when the exchange ends.
    std::int32_t result = results::kPending;
    // The HTTP status of the last response; -100 until one was seen. Set as
    // each response's status line arrives (so a handler's write sees the
    // status of the body it receives) and again when the exchange ends.
    std::int32_t responseCode = -100;
    // libcurl's error text on failure, or the queue's own text.
    std::string error;
    // Each received header by name; a later response of a redirect chain
    // replaces the values of an earlier one.
    std::map<std::string, std::string> responseHeaders;
    // Set exactly once, when the queue is done with the request.
    std::promise<void> completion;
};

// Receives the response of a request. The defaults: write refuses nothing but
// keeps nothing, progress ignores its figures, finish accepts a success and
// declares anything else failed.
class NetHandler {
  public:
    virtual ~NetHandler() = default;

    // Called once per attempt, after the queue has stored `result`,
    // `responseCode`, `error`, `primaryIp` and `responseHeaders`. Answers 0 to
    // accept the outcome (`result` becomes 1), 1 to declare the exchange
    // failed (a `result` of 1 becomes 2; a failure keeps its code, such as 3
    // for a time-out), 2 to run the request again (it is reset, waits as
    // NetQueueSettings::retryBackoff says, and then queues behind every
    // request waiting; it ends timed out instead when that would pass its
    // `deadline`, and with `result` 6 when the queue shuts down meanwhile);
    // any other value leaves `result` as the queue set it. Default: 0 when
    // `result` is 1, else 1. A handler that retries asks retryCanHelp first.
    //
    // An exception thrown from a callback stays inside the queue; `error` and
    // an error line name it. From write or progress it stops the attempt as
    // failed (`result` 2) and finish still decides; from finish it ends the
    // request with `result` 2 (a request ended by shutdown keeps its 6) and
    // never counts as a wish to retry.
    virtual std::int32_t finish(NetRequest* request);

    // Receives each piece of the body, in order. Returning false continues the
    // transfer; returning true stops it, and the exchange ends with `result` 2.
    // Default: false (the bytes are dropped).
    virtual bool write(NetRequest* request, const char* data, unsigned long size);

    // Bytes transferred so far and expected in all, each the sum of the
    // download and the upload figure; a total of 0 is not known yet. Called
    // repeatedly during the transfer. Default: nothing.
    virtual void progress(NetRequest* request, long long now, long long total);

    // Asked after a transfer has ended, before finish: whether finish can
    // answer without waiting for work of the handler's own (writes on other
    // threads). While the answer is false the queue goes on with its other
    // transfers and asks again later; it calls finish all the same once too
    // many ended transfers wait or nothing else is left to run. Default: true.
    virtual bool readyToFinish(NetRequest* request);
};

// Whether another attempt of `request` could end otherwise than its last one
// did: false after an answer that says that the resource is not there (HTTP
// 404 Not Found, 410 Gone), which no retry within seconds changes; true
// after anything else (a transfer error, a server error, a body that failed
// a handler's check). Read in finish.
bool retryCanHelp(const NetRequest& request);

// Why the transfer of `request`'s last attempt failed, for log lines and
// messages: "HTTP status 404", the transfer library's error text (a refused
// connection, a time-out) or the queue's own ("No network connection
// available"). Empty when the transfer succeeded (`result` 1, a status below
// 400), whatever a handler then makes of the body. Read in finish or after
// completion.
std::string transferFailure(const NetRequest& request);

// A handler that runs a failed request again, up to `maxRetries` times.
class RetryHandler : public NetHandler {
  public:
    explicit RetryHandler(std::int32_t retries) : maxRetries(retries) {}

    // When `result` is not 1, `attempts` < `maxRetries` and retryCanHelp:
    // counts the attempt, calls reset() and answers 2; otherwise
    // NetHandler::finish.
    std::int32_t finish(NetRequest* request) override;

    // Discards everything write() collected so far.
    virtual void reset() = 0;

    std::int32_t attempts = 0;
    std::int32_t maxRetries;
};

// Collects the body into the caller's string, which the caller owns and keeps
// alive until the request completes.
class SaveToString : public RetryHandler {
  public:
    // What a body may grow to by default: far above any manifest or answer
    // kept in memory, far below what would exhaust the machine.
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;

    SaveToString(std::string* into, std::int32_t retries, std::size_t limit = kDefaultMaxBytes)
        : RetryHandler(retries), target(into), maxBytes(limit) {}

    // Appends the bytes, unless the string would then hold more than
    // `maxBytes`: then it keeps nothing of them, sets `exceeded` and stops
    // the transfer (the request fails with `result` 2), so that an endless
    // body or a decompression bomb cannot exhaust memory.
    bool write(NetRequest* request, const char* data, unsigned long size) override;
    // Clears the string and `exceeded`.
    void reset() override;

    std::string* target;
    std::size_t maxBytes;
    // Whether the last attempt's body went past `maxBytes`.
    bool exceeded = false;
};

}  // namespace ostrum::net
