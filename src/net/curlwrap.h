// ostrum::net::CurlWrap: the one door to libcurl.
//
// Every libcurl call of the program goes through these static functions. Once
// initialize() has succeeded they forward to libcurl unchanged. Before that,
// and again after the exit hook has cleaned libcurl up, they do not call
// libcurl at all and fail instead: easy functions answer CURLE_FAILED_INIT,
// multi functions CURLM_BAD_HANDLE, functions that return a pointer answer
// null, and output counts are set to 0 (multi_wait's and multi_poll's
// descriptor count to -1; multi_timeout's time-out and multi_fdset's highest
// descriptor to -1, libcurl's own "none").
//
// Threads: initialize() may be called from any thread (it holds a mutex). The
// forwarding functions are as thread-safe as the libcurl calls behind them:
// one easy or multi handle belongs to one thread at a time, except
// multi_wakeup, which any thread may call on a live multi handle.
#pragma once

#include <curl/curl.h>
#include <sys/select.h>

#include <string>

namespace ostrum::net {

class CurlWrap {
  public:
    // Initialises libcurl (curl_global_init with every feature) once per
    // process and registers an exit hook that cleans it up again. True when
    // libcurl is ready; a failed attempt may be repeated. False once the exit
    // hook has run.
    static bool initialize();
    // Whether the functions below forward to libcurl.
    static bool initialized();

    static CURLM* multi_init();
    static CURLMcode multi_cleanup(CURLM* multi);
    static CURLMcode multi_perform(CURLM* multi, int* runningHandles);
    static CURLMcode multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount,
                                int timeoutMs, int* numFds);
    // Like multi_wait, but waits out the time-out also when libcurl has no
    // descriptor to wait for, and returns early when multi_wakeup is called.
    static CURLMcode multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned extraCount,
                                int timeoutMs, int* numFds);
    // Makes a multi_poll on another thread return at once.
    static CURLMcode multi_wakeup(CURLM* multi);
    static CURLMsg* multi_info_read(CURLM* multi, int* msgsInQueue);
    static CURLMcode multi_add_handle(CURLM* multi, CURL* easy);
    static CURLMcode multi_remove_handle(CURLM* multi, CURL* easy);
    static CURLMcode multi_timeout(CURLM* multi, long* timeoutMs);
    static CURLMcode multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds,
                                 int* maxFd);

    static CURL* easy_init();
    static void easy_reset(CURL* easy);
    static void easy_cleanup(CURL* easy);
    static CURLcode easy_perform(CURL* easy);
    // libcurl's text for a result code; "" before initialisation.
    static const char* easy_strerror(CURLcode code);

    // One overload per kind of option value. Pass long values as long (0L),
    // 64-bit values (the *_LARGE options) as long long; a plain int does not
    // compile, so the kind is always stated.
    static CURLcode easy_setopt(CURL* easy, CURLoption option, const std::string& text);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, long value);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, long long value);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, void* pointer);
    // Body in, body out and header lines share one signature.
    static CURLcode easy_setopt(CURL* easy, CURLoption option, curl_write_callback callback);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, curl_xferinfo_callback callback);
    static CURLcode easy_setopt(CURL* easy, CURLoption option, curl_seek_callback callback);

    static CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value);
    static CURLcode easy_getinfo(CURL* easy, CURLINFO info, long long* value);
    static CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** text);
    static CURLcode easy_getinfo(CURL* easy, CURLINFO info, curl_tlssessioninfo** session);
    // A list the caller frees with slist_free_all (CURLINFO_COOKIELIST).
    static CURLcode easy_getinfo(CURL* easy, CURLINFO info, curl_slist** list);

    static curl_slist* slist_append(curl_slist* list, const char* text);
    static void slist_free_all(curl_slist* list);
};

}  // namespace ostrum::net
