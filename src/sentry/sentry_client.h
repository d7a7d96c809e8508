// sentry::SentryClient: a light client of the Sentry store API (protocol
// version 7).
//
// The client keeps one template event that collects breadcrumbs (short
// records of what happened, at most 300, newest last). captureError turns a
// reported text into an event of its own (new id, time, culprit, message),
// writes it as JSON and posts it on the client's own net queue without
// waiting. Every text that leaves the machine is passed through the
// blacklist first: each entry is replaced by "..." wherever it occurs.
//
// Rate limiting: a 429 or 503 answer starts a back-off (its "retry-after"
// header, else 60 seconds) during which errors are dropped, not queued, and
// answers still arriving are aborted. A client whose configuration is
// invalid (scheme, key, host or project empty) never sends anything; a
// default build has no Sentry settings, so it never reports.
//
// One process-wide instance exists, created by the entry point through
// createInstance and never destroyed. createInstance registers it as the
// report sink (report/report_sink.h), through which the breadcrumb and error
// statements of every layer reach it; a client that is destroyed while
// registered unregisters itself first.
//
// Threads: any thread may call captureError, addBreadCrumb, addTag, filter
// and blacklist; none of them throws. messageMutex guards the template event,
// blacklistMutex the blacklist; the two are never held together. The back-off
// is one atomic time, written by the handler on the queue's worker thread and
// read by reporting threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_queue.h"
#include "net/net_request.h"
#include "reflection/reflection.h"
#include "report/report_sink.h"

namespace sentry {

// The client's name and version, sent as user agent and in the auth header.
inline constexpr char SENTRY_CLIENT_NAME_AND_VERSION[] = "sentry-light-native/0.1";

namespace details {

// Where events go. Built once from the client's arguments.
struct Configuration {
    // `host` may carry a port ("sentry.example.com" or "127.0.0.1:8443").
    Configuration(const std::string& host, const std::string& project, const std::string& key);

    std::string scheme;    // always "https"
    std::string key;       // the project's public ingestion key
    std::string host;      // host name of the ingestion endpoint
    std::string project;   // the project number
    std::string baseUrl;   // scheme + "://" + host
    std::string storeUrl;  // baseUrl + "/api/" + project + "/store/"
    bool valid = false;    // scheme, key, host and project all non-empty
};

// The time (milliseconds since the Unix epoch, system clock) until which
// nothing may be sent; 0 means no back-off. Lock-free; any thread.
class Backoff {
  public:
    // Whether the back-off time has not passed yet (until >= now).
    bool shouldBackoff() const;
    // Nothing is sent for `seconds` from now.
    void setBackOff(long long seconds);
    void reset();
    // max(until - now, 0).
    long long getRemainingBackoffInMillis() const;

  private:
    std::atomic<std::int64_t> until_{0};
};

// One breadcrumb as the store API takes it.
struct SentryBreadCrumb {
    REFLECTED_STRUCT(SentryBreadCrumb);
    REFLECTED_FIELD(level, std::string) = "info";
    REFLECTED_FIELD(timestamp, long long) = 0;  // seconds since the epoch
    REFLECTED_FIELD(message, std::string);
    REFLECTED_FIELD(category, std::string);
    REFLECTED_FIELD(type, std::string) = "default";

    SentryBreadCrumb() = default;
    // Stamped with the current time in whole seconds; the message is empty.
    SentryBreadCrumb(std::string level_, std::string category_, std::string type_);
    // The record a statement made, fields taken over as they are.
    explicit SentryBreadCrumb(BreadCrumbRecord&& record);
};

// The event. Empty maps and an empty message are left out of its JSON form;
// "tags" is always written.
struct SentryMessage {
    REFLECTED_STRUCT(SentryMessage);
    REFLECTED_FIELD(release, std::string);
    REFLECTED_FIELD(platform, std::string);
    REFLECTED_FIELD(event_id, std::string);
    REFLECTED_FIELD(culprit, std::string);
    REFLECTED_FIELD(timestamp, long long) = 0;
    REFLECTED_FIELD(message, std::optional<std::string>);
    REFLECTED_FIELD(tags, std::vector<std::vector<std::string>>);  // [key, value] pairs
    REFLECTED_FIELD(breadcrumbs, std::map<std::string, std::vector<SentryBreadCrumb>>);
    REFLECTED_FIELD(extra, std::map<std::string, std::string>);

    // The most breadcrumbs an event carries; older ones are dropped first.
    static constexpr std::size_t kMaxBreadCrumbs = 300;

    // Appends [key, value]; false, adding nothing, when either is empty.
    // Equal keys are not merged.
    bool addTag(const std::string& key, const std::string& value);
    // Appends under "values", dropping the oldest beyond kMaxBreadCrumbs.
    bool addBreadCrumb(SentryBreadCrumb&& crumb);
    // New event id and time; culprit and message cleared. Tags and
    // breadcrumbs are kept.
    void resetAsNewEvent();
};

// The server's answer to a post.
struct PostResponseBody {
    REFLECTED_STRUCT(PostResponseBody);
    REFLECTED_FIELD(id, std::string);
};

// "Sentry sentry_version=7, sentry_key=" + key + ", sentry_client=" + client.
std::string createAuthHeader(const std::string& key, const std::string& client);

}  // namespace details

// Registers SentryMessage and PostResponseBody with the type registry.
void registerTypes();

// 32 lower-case hexadecimal digits with "4" at index 12; each other digit is
// drawn from a minimal-standard generator freshly seeded from /dev/urandom.
std::string generateId();

long long secondsSinceEpoch();
long long millisSinceEpoch();

// `text` with every occurrence of `from` replaced by `to`, scanning left to
// right and going on after each inserted `to`; an empty `from` changes
// nothing.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// `text` after replaceAll with each entry (in order) and `replacement`.
std::string filterBlacklistedString(const std::string& text,
                                    const std::vector<std::string>& entries,
                                    const std::string& replacement);

// The handler of one post; runs on the client's queue thread. Never asks for
// a retry: a failed event is not sent again.
class SentryHandler : public ostrum::net::NetHandler {
  public:
    // `backoff` is the client's and must outlive the request.
    explicit SentryHandler(details::Backoff* backoff) : backoff_(backoff) {}

    // Failure: 413 is logged; 429 and 503 start the back-off; any other
    // status is logged with the transfer's error. Success: the answer must
    // read as a PostResponseBody ("Deserialization failed" otherwise).
    std::int32_t finish(ostrum::net::NetRequest* request) override;
    // Collects the answer, up to kMaxAnswerBytes (a larger one stops the
    // exchange as failed); aborts the exchange while the back-off is active.
    bool write(ostrum::net::NetRequest* request, const char* data, unsigned long size) override;

    static constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

  private:
    details::Backoff* backoff_;
    std::string body_;
};

class SentryClient : public ReportSink {
  public:
    // `release` names the build in every event ("launcher-bootstrap@" +
    // version). `host`, `project` and `key` come from the build settings;
    // with any of them empty the client sends nothing. `queueSettings` are
    // those of the client's own queue (its certificate authorities: the
    // system's store by default).
    SentryClient(const std::string& release, const std::string& host, const std::string& project,
                 const std::string& key, ostrum::net::NetQueueSettings queueSettings = {});
    // Unregisters the client if it is the report sink (waiting for the calls
    // into it to return), then shuts the queue down: a post under way is
    // cancelled, posts still waiting in the queue are made first.
    ~SentryClient() override;
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Turns `text` into an event and queues its post; returns at once. The
    // culprit is the source location of a log prefix ("[Error: time:
    // Manifests(40)] text" gives "Manifests(40)"), and the message the text
    // with its prefix replaced by the culprit and a space. Dropped while the
    // configuration is invalid or the back-off is active.
    void captureError(const std::string& text) override;
    // Does nothing.
    void captureException(const std::string& text);
    // Adds the crumb, its message filtered, to the template event.
    void addBreadCrumb(details::SentryBreadCrumb&& crumb);
    // The same for a statement's record.
    void addBreadCrumb(BreadCrumbRecord&& crumb) override;
    // Adds a [key, value] tag to every later event; nothing when either is
    // empty.
    void addTag(const std::string& key, const std::string& value) override;
    // `text` with every blacklisted entry replaced by "...".
    std::string filter(const std::string& text) override;
    // Adds `text` (longer than 3 characters) to the blacklist, with its
    // backslash-doubled form (as it stands inside JSON strings) when that
    // differs; returns `text` unchanged.
    std::string blacklist(const std::string& text) override;

    // Waits until every post queued so far has completed, for at most
    // `limit`; true when they all have. For a caller that is about to end the
    // process and wants its last reports out.
    bool flush(std::chrono::milliseconds limit);
    // Shuts the client's own queue down (NetQueue::shutdown): a post under
    // way is cancelled, posts still waiting are dropped unsent (each would
    // otherwise get its own timeout, and the end of the process would wait
    // for them all), later ones end at once unsent. For the end of the
    // process, after flush, so that no worker thread of ours still runs when
    // libcurl's exit hook cleans the library up.
    void shutdownQueue();

    const details::Configuration& getConfiguration() const { return config; }
    const details::Backoff& getBackoff() const { return backoff; }
    // A copy of the template event.
    details::SentryMessage copyTemplateEvent();

    // The process-wide instance: creates it under instanceMutex unless one
    // exists, registers it as the report sink, and returns it. It is never destroyed, so events
    // still queued at exit may not be sent.
    static SentryClient& createInstance(const std::string& release, const std::string& host,
                                        const std::string& project, const std::string& key,
                                        ostrum::net::NetQueueSettings queueSettings = {});

    // Null until createInstance; read and written only under instanceMutex.
    static SentryClient* instance;
    static std::mutex instanceMutex;

  private:
    std::vector<std::string> copyBlacklist();

    details::Configuration config;
    ostrum::net::NetQueue queue;
    details::Backoff backoff;
    details::SentryMessage message;  // guarded by messageMutex
    std::mutex messageMutex;
    std::vector<std::string> blacklistEntries;  // guarded by blacklistMutex
    std::mutex blacklistMutex;
    // Completion of the posts queued and not seen finished yet.
    std::vector<std::shared_future<void>> posts;  // guarded by postsMutex
    // The requests of those posts, for shutdownQueue to abort.
    std::vector<std::weak_ptr<ostrum::net::NetRequest>> postRequests;  // guarded by postsMutex
    std::mutex postsMutex;
};

}  // namespace sentry
