/*
 * Turns reported texts into JSON events and posts them on a queue, holding back while the server
 * has asked for a pause. captureError joins the steps: it checks the configuration and the
 * back-off, filters the text, fills the shared template event, serializes it and hands the request
 * to the queue. The template gathers tags and breadcrumbs between errors, so an event carries what
 * was added before it. SentryHandler later reads the answer on the queue's thread and feeds a 429
 * or 503 back into the Backoff that captureError checks. Each mutex covers one piece of shared
 * state and is held without taking another of the three.
 */
#include "sentry/sentry_client.h"

#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <utility>

#include "logging/log.h"
#include "reflection/json.h"
#include "util/strings.h"

namespace sentry {

namespace details {

Configuration::Configuration(const std::string& host_, const std::string& project_,
                             const std::string& key_)
    : scheme("https"), key(key_), host(host_), project(project_) {
    // storeUrl is built from baseUrl, so this assignment has to come first. Both strings are built
    // even from empty parts; captureError checks `valid` before it uses storeUrl.
    baseUrl = scheme + "://" + host;
    storeUrl = baseUrl + "/api/" + project + "/store/";
    valid = !scheme.empty() && !key.empty() && !host.empty() && !project.empty();
}

bool Backoff::shouldBackoff() const {
    // The last millisecond still counts: a back-off of 60 seconds set at 1000000 ends at 1060000,
    // holds at that very value and is over at 1060001. The initial 0 lies far in the past and so
    // means no back-off.
    return until_.load() >= millisSinceEpoch();
}

void Backoff::setBackOff(long long seconds) {
    // The new time replaces the stored one, whichever of the two is later. backoffSecondsOf keeps
    // `seconds` within 1e9, so the product stays near 1e12 and fits; another caller must keep to a
    // similar range.
    until_.exchange(millisSinceEpoch() + seconds * 1000);
}

void Backoff::reset() {
    until_.exchange(0);
}

long long Backoff::getRemainingBackoffInMillis() const {
    // Gives 0 once the time has passed, but also in the last millisecond, when shouldBackoff is
    // still true; use shouldBackoff to decide whether to send. The template argument is spelled
    // out because both operands of std::max must have one type.
    return std::max<long long>(until_.load() - millisSinceEpoch(), 0);
}

SentryBreadCrumb::SentryBreadCrumb(std::string level_, std::string category_, std::string type_) {
    level = std::move(level_);
    category = std::move(category_);
    type = std::move(type_);
    timestamp = secondsSinceEpoch();
}

SentryBreadCrumb::SentryBreadCrumb(BreadCrumbRecord&& record) {
    level = std::move(record.level);
    // The time is the record's own and is not taken anew, so the crumb keeps the moment the record
    // carries.
    timestamp = record.timestamp;
    message = std::move(record.message);
    category = std::move(record.category);
    type = std::move(record.type);
}

bool SentryMessage::addTag(const std::string& key, const std::string& value) {
    if (key.empty() || value.empty())
        return false;
    // Tags outlive resetAsNewEvent, so a tag added once goes out with each later event.
    tags.push_back({key, value});
    return true;
}

bool SentryMessage::addBreadCrumb(SentryBreadCrumb&& crumb) {
    // The first crumb creates the "values" list through operator[].
    std::vector<SentryBreadCrumb>& values = breadcrumbs["values"];
    values.push_back(std::move(crumb));
    // One crumb is added per call, so removing one is enough to restore the limit: 300 plus 1 is
    // 301, and the erase brings it back to 300.
    if (values.size() > kMaxBreadCrumbs)
        values.erase(values.begin());
    return true;
}

void SentryMessage::resetAsNewEvent() {
    // Only the fields that belong to a single error are renewed; the release stays too, since it
    // is set once in the client's constructor.
    event_id = generateId();
    culprit = std::string();
    message = std::nullopt;
    timestamp = secondsSinceEpoch();
}

std::string createAuthHeader(const std::string& key, const std::string& client) {
    return std::string("Sentry sentry_version=") + "7" + ", " + "sentry_key=" + key + ", " +
           "sentry_client=" + client;
}

}  // namespace details

namespace {

constexpr char kReplacement[] = "...";
// Milliseconds, so 20 seconds for a post.
constexpr std::int64_t kPostTimeoutMs = 20000;
// Used when the retry-after header is absent, empty or not-a-number.
constexpr long long kDefaultBackoffSeconds = 60;
// Bounds a server's retry-after so that the back-off time cannot overflow.
constexpr double kMaxBackoffSeconds = 1e9;

// One seed from the random device, as the generator takes it.
unsigned seedFromDevice() {
    unsigned value = 0;
    try {
        std::random_device device("/dev/urandom");
        value = device();
    } catch (...) {
        // No such device: the library's default source, then the clock.
        try {
            std::random_device device;
            value = device();
        } catch (...) {
            value = static_cast<unsigned>(
                std::chrono::high_resolution_clock::now().time_since_epoch().count());
        }
    }
    // minstd_rand works modulo 2147483647 and multiplies its state, so a state of 0 would yield 0
    // forever. The remainder 0 therefore becomes 1: a value of 2147483647 gives seed 1, and
    // 2147483650 gives 3.
    const unsigned seed = value % 2147483647u;
    return seed == 0 ? 1 : seed;
}

// The source location of a log prefix: between the last ": " before the
// first "]" and that "]".
std::string culpritOf(const std::string& text) {
    const std::size_t close = text.find(']');
    if (close == std::string::npos)
        return {};
    // Searching backwards from the bracket skips the earlier ": " pairs. In "[Error: time:
    // Manifests(40)] text" the bracket is at 27 and the last pair at 12, so the 13 characters from
    // 14 on are taken. Without a bracket, a pair or anything between them the culprit is empty.
    const std::size_t colon = text.rfind(": ", close);
    if (colon == std::string::npos || colon + 2 >= close)
        return {};
    return text.substr(colon + 2, close - (colon + 2));
}

// The text with its log prefix replaced by the culprit and a space.
std::string messageOf(const std::string& filtered, const std::string& culprit) {
    // The fallback for a text with no bracket or with nothing after its prefix: it is sent whole,
    // and an empty text gives way to the culprit.
    std::string message = filtered.empty() ? culprit : filtered;
    const std::size_t close = filtered.find(']');
    if (close != std::string::npos) {
        // Adding 2 skips the bracket and the space after it. The size check comes first because
        // substr throws when its start lies beyond the end.
        const std::string rest = close + 2 < filtered.size() ? filtered.substr(close + 2) : "";
        if (!rest.empty())
            message = culprit + " " + rest;
    }
    return message;
}

// Replaces the blacklisted entries in every string value of `value`, so that
// nothing collected before an entry was added (breadcrumbs, tags) leaves the
// machine unfiltered either. Member names are the event's own keys.
void filterStrings(Json::Value& value, const std::vector<std::string>& entries) {
    // Numbers, booleans and nulls match neither branch and stay as they are; arrays and objects
    // are walked to any depth.
    if (value.isString()) {
        value = filterBlacklistedString(value.asString(), entries, kReplacement);
    } else if (value.isArray() || value.isObject()) {
        for (Json::Value& element : value)
            filterStrings(element, entries);
    }
}

// The "retry-after" header of a response, whatever the case of its name.
const std::string* retryAfterOf(const ostrum::net::NetRequest& request) {
    for (const auto& [name, value] : request.responseHeaders) {
        if (util::CaseInsensitiveCompare()(name, "retry-after"))
            return &value;
    }
    return nullptr;
}

long long backoffSecondsOf(const ostrum::net::NetRequest& request) {
    const std::string* retryAfter = retryAfterOf(request);
    if (retryAfter == nullptr || retryAfter->empty())
        return kDefaultBackoffSeconds;
    // strtod reads nothing of a text that is no number (giving 0) and reads
    // "nan" as not-a-number. The program never changes the C locale, so the
    // decimal point is ".".
    const double seconds = std::strtod(retryAfter->c_str(), nullptr);
    // Must come before the cast below: clamp lets not-a-number through, and converting it to an
    // integer is undefined.
    if (std::isnan(seconds))
        return kDefaultBackoffSeconds;
    // Adding a half makes the truncating cast round a positive value to the nearest second: "1.5"
    // becomes 2.0 and then 2, "30" becomes 30.5 and then 30. An infinite value ends at the limit.
    const double rounded = std::clamp(seconds + 0.5, -kMaxBackoffSeconds, kMaxBackoffSeconds);
    return static_cast<long long>(rounded);
}

}  // namespace

void registerTypes() {
    reflection::registerType<details::SentryMessage>();
    reflection::registerType<details::PostResponseBody>();
}

std::string generateId() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Index 12 is where a UUID written without dashes holds its version, here 4 for a random
        // one.
        if (i == 12) {
            id[i] = '4';
            continue;
        }
        // A fresh seed for each digit keeps the whole id from hanging on one 31-bit seed; one id
        // takes 31 seeds.
        std::minstd_rand generator(seedFromDevice());
        std::uniform_int_distribution<int> digit(0, 15);
        id[i] = kDigits[digit(generator)];
    }
    return id;
}

long long secondsSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

long long millisSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at each position, and the loop below would never end.
    if (from.empty())
        return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Going on after the inserted text is what ends the loop when `to` contains `from`, as
        // when blacklist doubles backslashes: each original one is doubled once and the new pair
        // is not searched again.
        at += to.size();
    }
    return text;
}

std::string filterBlacklistedString(const std::string& text,
                                    const std::vector<std::string>& entries,
                                    const std::string& replacement) {
    std::string result = text;
    for (const std::string& entry : entries)
        result = replaceAll(std::move(result), entry, replacement);
    return result;
}

std::int32_t SentryHandler::finish(ostrum::net::NetRequest* request) {
    if (request->result != ostrum::net::results::kSuccess) {
        const int status = request->responseCode;
        // Too large an event says nothing about the server's load, so no back-off starts and the
        // next error may be sent.
        if (status == 413) {
            LOGGING_ERROR << "Payload too large response.";
            return ostrum::net::answers::kFail;
        }
        if (status == 429 || status == 503) {
            const long long seconds = backoffSecondsOf(*request);
            backoff_->setBackOff(seconds);
            LOGGING_INFO << "Rate limiting activated (" << status
                         << "). Instructed to back off for " << seconds << " seconds.";
            return ostrum::net::answers::kFail;
        }
        LOGGING_ERROR << status << " " << util::escapeForLog(request->error);
        return ostrum::net::answers::kFail;
    }

    reflection::json::ParseRootContext root("Deserializing account response");
    Json::Value value = reflection::json::valueFromString(body_, root);
    // Text that failed to parse is not deserialized; its errors are already in `root` and are
    // reported by the loop below.
    if (!root.hasErrors()) {
        details::PostResponseBody answer;
        reflection::json::deserialize(answer, value, root);
    }
    bool failed = false;
    // Locations hold the answer's key names: escaped, so that a key cannot
    // end the log line and write one of its own.
    for (const auto& [location, text] : root.getErrors()) {
        // A key that PostResponseBody does not know is only a warning, so the server may add
        // fields without its answers counting as failed.
        if (text == reflection::json::ParseContext::UNKNOWN_KEY) {
            LOGGING_WARNING << util::escapeForLog(location) << ": " << util::escapeForLog(text);
        } else {
            LOGGING_ERROR << util::escapeForLog(location) << ": " << util::escapeForLog(text);
            failed = true;
        }
    }
    if (failed) {
        LOGGING_ERROR << "Deserialization failed";
        return ostrum::net::answers::kFail;
    }
    return ostrum::net::answers::kAccept;
}

bool SentryHandler::write(ostrum::net::NetRequest* request, const char* data, unsigned long size) {
    if (backoff_->shouldBackoff())
        request->abort = 1;
    // An answer is a short JSON object: anything larger ends the exchange as
    // failed before it can take the memory.
    if (size > kMaxAnswerBytes || body_.size() > kMaxAnswerBytes - size)
        return true;
    // Testing `size` first keeps the subtraction above from wrapping around. The limit itself
    // still fits: with 1000000 bytes held, a block of 48576 is taken and one of 48577 is refused.
    body_.append(data, size);
    return false;
}

SentryClient* SentryClient::instance = nullptr;
std::mutex SentryClient::instanceMutex;

SentryClient::SentryClient(const std::string& release, const std::string& host,
                           const std::string& project, const std::string& key,
                           ostrum::net::NetQueueSettings queueSettings)
    // Every post names its own user agent, so the queue's is never sent.
    : config(host, project, key), queue(SENTRY_CLIENT_NAME_AND_VERSION, std::move(queueSettings)) {
    // Done before the client can be used, so the types are registered by the time captureError
    // serializes an event.
    registerTypes();
    message.release = release;
}

SentryClient::~SentryClient() {
    // Unregistering comes first, so that no statement brings in a new post through the sink while
    // the queue shuts down.
    clearReportSink(this);
    // The handlers of posts still queued point at `backoff`, which is
    // destroyed before the queue: they must be done first.
    queue.shutdown();
}

void SentryClient::captureError(const std::string& text) {
    try {
        if (!config.valid || backoff.shouldBackoff())
            return;

        auto request = std::make_shared<ostrum::net::NetRequest>(config.storeUrl);
        request->method = ostrum::net::HttpMethod::Post;
        request->setContentType("application/json");
        request->timeoutMs = kPostTimeoutMs;
        request->userAgent = SENTRY_CLIENT_NAME_AND_VERSION;
        request->headers["X-Sentry-Auth"] =
            details::createAuthHeader(config.key, SENTRY_CLIENT_NAME_AND_VERSION);
        // Each post has its own handler, because the handler gathers that post's answer; the
        // back-off is shared by all of them.
        request->setHandler(std::make_shared<SentryHandler>(&backoff));

        // One copy of the blacklist serves the whole event, taken before
        // messageMutex so that the two locks are never held together.
        const std::vector<std::string> entries = copyBlacklist();
        const std::string filtered = filterBlacklistedString(text, entries, kReplacement);
        // The culprit is found in the text as reported, but it leaves the
        // machine filtered like everything else.
        const std::string culprit = filterBlacklistedString(culpritOf(text), entries, kReplacement);
        const std::string reported = messageOf(filtered, culprit);

        {
            // Resetting, filling and serializing happen under one lock. Otherwise two threads
            // reporting at once could mix the id of one error with the message of the other, or a
            // breadcrumb could change the lists while they are read.
            std::lock_guard lock(messageMutex);
            message.resetAsNewEvent();
            message.culprit = culprit;
            message.message = reported;
            Json::Value event = reflection::json::serialize(message);
            // The strings are filtered before they are written as JSON: escaping could hide an
            // entry that holds a quote, and replacing in the written text could damage its syntax.
            filterStrings(event, entries);
            std::ostringstream body;
            body << event;  // jsoncpp's default writer: styled, tab-indented, keys sorted
            request->body = body.str();
        }

        // Taken before the request is moved into the queue below. A shared future can be copied,
        // which lets flush wait on its own copies.
        std::shared_future<void> done = request->completion.get_future().share();
        {
            std::lock_guard lock(postsMutex);
            // Finished posts are cleared out here, at each new one, so the list does not grow with
            // the number of errors. Waiting for zero seconds only asks whether the post is done.
            std::erase_if(posts, [](const std::shared_future<void>& post) {
                return post.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            posts.push_back(std::move(done));
            std::erase_if(postRequests, [](const std::weak_ptr<ostrum::net::NetRequest>& post) {
                return post.expired();
            });
            // Held weakly, so this list does not keep a finished request and its body in memory.
            postRequests.push_back(request);
        }
        // Queued only after being recorded, so that flush and shutdownQueue cannot miss a post
        // already in the queue.
        queue.queue_action(std::move(request));
    } catch (...) {
        // Reporting an error must never raise one in the reporter.
    }
}

void SentryClient::captureException(const std::string& /*text*/) {}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb&& crumb) {
    try {
        // Filtered before messageMutex is taken, since filter locks blacklistMutex. If filtering
        // throws, the crumb is dropped instead of being kept unfiltered.
        crumb.message = filter(crumb.message);
        std::lock_guard lock(messageMutex);
        message.addBreadCrumb(std::move(crumb));
    } catch (...) {
    }
}

void SentryClient::addBreadCrumb(BreadCrumbRecord&& crumb) {
    try {
        // The temporary picks the overload above, so a record's message is filtered there as well.
        addBreadCrumb(details::SentryBreadCrumb(std::move(crumb)));
    } catch (...) {
    }
}

void SentryClient::addTag(const std::string& key, const std::string& value) {
    try {
        // The value is stored as given; captureError filters it with the rest of the event.
        std::lock_guard lock(messageMutex);
        message.addTag(key, value);
    } catch (...) {
    }
}

std::string SentryClient::filter(const std::string& text) {
    return filterBlacklistedString(text, copyBlacklist(), kReplacement);
}

std::string SentryClient::blacklist(const std::string& text) {
    // A short entry would mangle ordinary words.
    if (text.size() <= 3)
        return text;
    try {
        {
            std::lock_guard lock(blacklistMutex);
            if (std::find(blacklistEntries.begin(), blacklistEntries.end(), text) !=
                blacklistEntries.end())
                return text;
            blacklistEntries.push_back(text);
            std::string doubled = replaceAll(text, "\\", "\\\\");
            if (doubled != text)
                blacklistEntries.push_back(std::move(doubled));
        }
        LOGGING_DEBUG << "The string '" << text << "' was added to the logging blacklist";
    } catch (...) {
    }
    return text;
}

bool SentryClient::flush(std::chrono::milliseconds limit) {
    std::vector<std::shared_future<void>> waiting;
    {
        std::lock_guard lock(postsMutex);
        // Waiting on a copy leaves postsMutex free, so other threads can go on reporting. Posts
        // queued after this point are not waited for.
        waiting = posts;
    }
    // One deadline serves all posts: with a limit of 2000 ms, a first post that takes 1500 leaves
    // 500 for the others. The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const std::shared_future<void>& post : waiting) {
        if (post.wait_until(deadline) != std::future_status::ready)
            return false;
    }
    return true;
}

void SentryClient::shutdownQueue() {
    {
        std::lock_guard lock(postsMutex);
        for (const std::weak_ptr<ostrum::net::NetRequest>& post : postRequests) {
            // A request that is already gone gives a null pointer and is skipped.
            if (const std::shared_ptr<ostrum::net::NetRequest> request = post.lock())
                request->abort = 1;
        }
    }
    // The abort marks must be set by now, as the shutdown alone would still make the waiting
    // posts. The lock is released first, so reporting threads are not held up meanwhile.
    queue.shutdown();
}

details::SentryMessage SentryClient::copyTemplateEvent() {
    std::lock_guard lock(messageMutex);
    return message;
}

SentryClient& SentryClient::createInstance(const std::string& release, const std::string& host,
                                           const std::string& project, const std::string& key,
                                           ostrum::net::NetQueueSettings queueSettings) {
    std::lock_guard lock(instanceMutex);
    // Later calls return the existing client and ignore their arguments.
    if (instance == nullptr) {
        instance = new SentryClient(release, host, project, key, std::move(queueSettings));
        // Registered only once fully constructed, and still under the lock, so a second caller
        // cannot get an instance that is not yet the sink.
        setReportSink(instance);
    }
    return *instance;
}

std::vector<std::string> SentryClient::copyBlacklist() {
    std::lock_guard lock(blacklistMutex);
    // The copy is complete before the lock is released, so callers can search it without holding
    // blacklistMutex.
    return blacklistEntries;
}

}  // namespace sentry
