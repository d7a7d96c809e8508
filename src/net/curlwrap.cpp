/*
 * Puts one switch in front of libcurl. `initialize` runs the global set-up under a mutex and turns
 * the switch on; the exit hook it registers turns it off for good and cleans up. The forwarding
 * functions read the switch on entry, then either pass their arguments on or answer with a
 * failure, filling a non-null output themselves so that the caller does not read an unset value.
 * Initialisation therefore has to come before the first handle or list is made.
 */
#include "net/curlwrap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ostrum::net {
namespace {

std::mutex initMutex;
// Written only under initMutex but read by the forwarding functions without it, hence atomic.
std::atomic<bool> ready{false};
// Stays true once set, which keeps `initialize` from starting libcurl again after the cleanup.
bool tornDown = false;  // guarded by initMutex

// Exit hook: from here on every function fails without calling libcurl.
void teardown() {
    std::lock_guard<std::mutex> lock(initMutex);
    // Cleared before the cleanup, so that a call checking the switch from here on is turned away.
    ready = false;
    tornDown = true;
    curl_global_cleanup();
}

// The acquire load pairs with the release store in `initialize`: a thread that reads true also
// sees what curl_global_init wrote.
bool on() {
    return ready.load(std::memory_order_acquire);
}

}  // namespace

bool CurlWrap::initialize() {
    std::lock_guard<std::mutex> lock(initMutex);
    // A repeated call stops here, so one curl_global_init is matched by one exit hook and one
    // curl_global_cleanup.
    if (ready)
        return true;
    if (tornDown)
        return false;
    // A failure leaves both flags false, which is what lets a later call try again.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return false;
    // Exit hooks and static destructors run in reverse order: a static object constructed before
    // this point is destroyed after `teardown`, and its calls through CurlWrap then no longer
    // reach libcurl.
    std::atexit(teardown);
    ready.store(true, std::memory_order_release);
    return true;
}

bool CurlWrap::initialized() {
    return on();
}

CURLM* CurlWrap::multi_init() {
    return on() ? curl_multi_init() : nullptr;
}

CURLMcode CurlWrap::multi_cleanup(CURLM* multi) {
    return on() ? curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_perform(CURLM* multi, int* runningHandles) {
    // The queue's worker repeats its call only on CURLM_CALL_MULTI_PERFORM, so this answer ends
    // that loop.
    if (!on()) {
        if (runningHandles)
            *runningHandles = 0;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_perform(multi, runningHandles);
}

CURLMcode CurlWrap::multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount,
                               int timeoutMs, int* numFds) {
    // A count of 0 would read as a wait that ended with no active descriptor; -1 cannot be taken
    // for a count.
    if (!on()) {
        if (numFds)
            *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_wait(multi, extraFds, extraCount, timeoutMs, numFds);
}

CURLMcode CurlWrap::multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount,
                               int timeoutMs, int* numFds) {
    if (!on()) {
        if (numFds)
            *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_poll(multi, extraFds, extraCount, timeoutMs, numFds);
}

// libcurl remembers a wake-up sent while no poll is running and ends the next multi_poll with it,
// so one sent just before the poll starts is not lost.
CURLMcode CurlWrap::multi_wakeup(CURLM* multi) {
    return on() ? curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* CurlWrap::multi_info_read(CURLM* multi, int* msgsInQueue) {
    if (!on()) {
        if (msgsInQueue)
            *msgsInQueue = 0;
        return nullptr;
    }
    return curl_multi_info_read(multi, msgsInQueue);
}

CURLMcode CurlWrap::multi_add_handle(CURLM* multi, CURL* easy) {
    return on() ? curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_remove_handle(CURLM* multi, CURL* easy) {
    return on() ? curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode CurlWrap::multi_timeout(CURLM* multi, long* timeoutMs) {
    if (!on()) {
        if (timeoutMs)
            *timeoutMs = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_timeout(multi, timeoutMs);
}

CURLMcode CurlWrap::multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds,
                                int* maxFd) {
    // The sets stay untouched. With -1, the usual select argument maxFd + 1 becomes 0, which
    // watches nothing.
    if (!on()) {
        if (maxFd)
            *maxFd = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_fdset(multi, readFds, writeFds, excFds, maxFd);
}

CURL* CurlWrap::easy_init() {
    return on() ? curl_easy_init() : nullptr;
}

void CurlWrap::easy_reset(CURL* easy) {
    if (on())
        curl_easy_reset(easy);
}

void CurlWrap::easy_cleanup(CURL* easy) {
    if (on())
        curl_easy_cleanup(easy);
}

CURLcode CurlWrap::easy_perform(CURL* easy) {
    return on() ? curl_easy_perform(easy) : CURLE_FAILED_INIT;
}

// Never null while the switch is off, so `recordOutcome` can build a std::string from it.
const char* CurlWrap::easy_strerror(CURLcode code) {
    return on() ? curl_easy_strerror(code) : "";
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, const std::string& text) {
    // libcurl copies every text option it is given.
    return on() ? curl_easy_setopt(easy, option, text.c_str()) : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, long value) {
    return on() ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}

// curl_easy_setopt is variadic and reads a curl_off_t for the 64-bit options, so the argument must
// have exactly that type.
CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, long long value) {
    return on() ? curl_easy_setopt(easy, option, static_cast<curl_off_t>(value))
                : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, void* pointer) {
    return on() ? curl_easy_setopt(easy, option, pointer) : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, curl_write_callback callback) {
    return on() ? curl_easy_setopt(easy, option, callback) : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, curl_xferinfo_callback callback) {
    return on() ? curl_easy_setopt(easy, option, callback) : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_setopt(CURL* easy, CURLoption option, curl_seek_callback callback) {
    return on() ? curl_easy_setopt(easy, option, callback) : CURLE_FAILED_INIT;
}

CURLcode CurlWrap::easy_getinfo(CURL* easy, CURLINFO info, long* value) {
    if (!on()) {
        if (value)
            *value = 0;
        return CURLE_FAILED_INIT;
    }
    return curl_easy_getinfo(easy, info, value);
}

CURLcode CurlWrap::easy_getinfo(CURL* easy, CURLINFO info, long long* value) {
    if (!on()) {
        if (value)
            *value = 0;
        return CURLE_FAILED_INIT;
    }
    // libcurl writes through a curl_off_t pointer, so the value lands in a local first; it stays 0
    // if the query writes nothing.
    curl_off_t large = 0;
    CURLcode code = curl_easy_getinfo(easy, info, &large);
    if (value)
        *value = large;
    return code;
}

CURLcode CurlWrap::easy_getinfo(CURL* easy, CURLINFO info, char** text) {
    if (!on()) {
        if (text)
            *text = nullptr;
        return CURLE_FAILED_INIT;
    }
    return curl_easy_getinfo(easy, info, text);
}

CURLcode CurlWrap::easy_getinfo(CURL* easy, CURLINFO info, curl_tlssessioninfo** session) {
    if (!on()) {
        if (session)
            *session = nullptr;
        return CURLE_FAILED_INIT;
    }
    return curl_easy_getinfo(easy, info, session);
}

// The null list and the error code together make `recycleHandle` free no cookies and not pool the
// handle.
CURLcode CurlWrap::easy_getinfo(CURL* easy, CURLINFO info, curl_slist** list) {
    if (!on()) {
        if (list)
            *list = nullptr;
        return CURLE_FAILED_INIT;
    }
    return curl_easy_getinfo(easy, info, list);
}

// A null `list` starts a new one. On failure the old list still exists, so the caller must keep
// its pointer until the result is checked.
curl_slist* CurlWrap::slist_append(curl_slist* list, const char* text) {
    return on() ? curl_slist_append(list, text) : nullptr;
}

void CurlWrap::slist_free_all(curl_slist* list) {
    if (on())
        curl_slist_free_all(list);
}

}  // namespace ostrum::net
