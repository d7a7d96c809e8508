// CurlWrap before and after libcurl's initialisation, and a queue used before
// it. This binary must be the only code of its process that initialises
// libcurl, so the tests run in the order written: the uninitialised ones
// first, then initialize().
#include "net/curlwrap.h"

#include <gtest/gtest.h>

#include <string>

#include "net/net_queue.h"
#include "net_test_support.h"
#include "platform/backend.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace {

using ostrum::net::CurlWrap;
using namespace velmora::testing;

// 1: nothing reaches libcurl before initialize().
TEST(CurlWrapTest, A_EveryFunctionFailsBeforeInitialisation) {
    // Fatal on purpose: if the wrapper were already initialised, the made-up handles below would
    // be passed on to libcurl and crash the process instead of failing a check.
    ASSERT_FALSE(CurlWrap::initialized());

    // libcurl itself would hand out handles here (it initialises itself on
    // demand), so null handles show that it was not called.
    EXPECT_EQ(CurlWrap::multi_init(), nullptr);
    EXPECT_EQ(CurlWrap::easy_init(), nullptr);
    EXPECT_EQ(CurlWrap::slist_append(nullptr, "a:b"), nullptr);
    // An empty string and not null, so a caller can put the text into a message without a check.
    // libcurl's own text for this code is not empty, which shows that the wrapper answered by
    // itself.
    EXPECT_STREQ(CurlWrap::easy_strerror(CURLE_OK), "");

    // Made-up handles: dereferencing them would crash, so success here also
    // shows that nothing was forwarded.
    auto* multi = reinterpret_cast<CURLM*>(0x10);
    auto* easy = reinterpret_cast<CURL*>(0x20);
    // 99 is a value that no call here should produce. It is set again before each call, so the
    // check that follows proves that this call wrote its output and did not just leave it alone.
    int count = 99;
    EXPECT_EQ(CurlWrap::multi_perform(multi, &count), CURLM_BAD_HANDLE);
    EXPECT_EQ(count, 0);
    count = 99;
    EXPECT_EQ(CurlWrap::multi_wait(multi, nullptr, 0, 1000, &count), CURLM_BAD_HANDLE);
    // The waiting functions report -1 where multi_perform reports 0: zero would read as a wait
    // that ended with no descriptor ready, while -1 says that there was no wait.
    EXPECT_EQ(count, -1);
    count = 99;
    EXPECT_EQ(CurlWrap::multi_poll(multi, nullptr, 0, 1000, &count), CURLM_BAD_HANDLE);
    EXPECT_EQ(count, -1);
    count = 99;
    EXPECT_EQ(CurlWrap::multi_info_read(multi, &count), nullptr);
    EXPECT_EQ(count, 0);
    long timeout = 99;
    EXPECT_EQ(CurlWrap::multi_timeout(multi, &timeout), CURLM_BAD_HANDLE);
    // -1 is also what libcurl reports when it has no timeout stored, so a caller that looks only
    // at the output still gets a valid answer.
    EXPECT_EQ(timeout, -1);
    fd_set r, w, e;
    count = 99;
    EXPECT_EQ(CurlWrap::multi_fdset(multi, &r, &w, &e, &count), CURLM_BAD_HANDLE);
    // libcurl also gives -1 as the highest descriptor when no descriptor is set, so a caller that
    // adds one for select() ends up with 0.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(CurlWrap::multi_wakeup(multi), CURLM_BAD_HANDLE);
    EXPECT_EQ(CurlWrap::multi_add_handle(multi, easy), CURLM_BAD_HANDLE);
    EXPECT_EQ(CurlWrap::multi_remove_handle(multi, easy), CURLM_BAD_HANDLE);
    EXPECT_EQ(CurlWrap::multi_cleanup(multi), CURLM_BAD_HANDLE);

    EXPECT_EQ(CurlWrap::easy_perform(easy), CURLE_FAILED_INIT);
    // The setopt calls from here on differ in the type of their value: string, long, 64-bit
    // integer, plain pointer and three callback types. Each of them has to refuse by itself.
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_URL, std::string("http://x/")),
              CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_VERBOSE, 1L), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, 5LL), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(easy)),
              CURLE_FAILED_INIT);
    // The captureless lambdas are stored in variables of libcurl's callback types first. Passed
    // directly, each would arrive as its own closure type and not as a function pointer.
    curl_write_callback write = [](char*, size_t, size_t, void*) -> size_t { return 0; };
    curl_xferinfo_callback progress = [](void*, curl_off_t, curl_off_t, curl_off_t,
                                         curl_off_t) -> int { return 0; };
    curl_seek_callback seek = [](void*, curl_off_t, int) -> int { return 0; };
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_WRITEFUNCTION, write), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_SEEKFUNCTION, seek), CURLE_FAILED_INIT);
    // A failed getinfo must also clear its output, so each variable starts with something else: 99
    // for the numbers, a non-null pointer for the address text and for the session.
    long code = 99;
    EXPECT_EQ(CurlWrap::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_FAILED_INIT);
    EXPECT_EQ(code, 0);
    long long size = 99;
    EXPECT_EQ(CurlWrap::easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_FAILED_INIT);
    EXPECT_EQ(size, 0);
    char text[] = "x";
    char* ip = text;
    EXPECT_EQ(CurlWrap::easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip), CURLE_FAILED_INIT);
    EXPECT_EQ(ip, nullptr);
    curl_tlssessioninfo* session = reinterpret_cast<curl_tlssessioninfo*>(0x30);
    EXPECT_EQ(CurlWrap::easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session), CURLE_FAILED_INIT);
    EXPECT_EQ(session, nullptr);
    // These three return nothing, so coming back from them is the whole check: touching the
    // addresses 0x20 or 0x40 would crash.
    CurlWrap::easy_reset(easy);
    CurlWrap::easy_cleanup(easy);
    CurlWrap::slist_free_all(reinterpret_cast<curl_slist*>(0x40));
}

// 2: the queue cannot create transfer handles, and every request still
// completes, as failed, with its handler's answer applied.
TEST(CurlWrapTest, B_AQueueBeforeInitialisationCompletesEveryRequestAsFailed) {
    // Also shows that none of the calls in the first test initialised the wrapper as a side
    // effect.
    ASSERT_FALSE(CurlWrap::initialized());
    // The queue has to believe in a network here. Without one, a request ends earlier, with result
    // 4 and no attempt at a transfer handle, and the failure under test would not be reached.
    FakePlatform online;
    ostrum::platform::ScopedBackend scoped(online);
    LogCapture log;
    {
        // The inner block destroys the queue before the log is examined below.
        ostrum::net::NetQueue queue;
        auto plain = std::make_shared<RecordingHandler>();
        auto retrying = std::make_shared<RecordingHandler>(2);
        retrying->retrying = true;
        auto accepting = std::make_shared<RecordingHandler>();
        // Returning 0 from finish accepts the outcome, so request c ends with result 1 although no
        // transfer ever ran.
        accepting->answer = [](ostrum::net::NetRequest*) { return 0; };

        Pending a = queueRequest(queue, makeRequest("http://127.0.0.1:1/a", plain));
        Pending b = queueRequest(queue, makeRequest("http://127.0.0.1:1/b", retrying));
        Pending c = queueRequest(queue, makeRequest("http://127.0.0.1:1/c", accepting));
        Pending d = queueRequest(queue, makeRequest("http://127.0.0.1:1/d"));
        // All four are queued before the first wait. The assertion is fatal because the fields
        // read below belong to the queue until the request is done.
        for (Pending* p : {&a, &b, &c, &d})
            ASSERT_TRUE(waitDone(*p));

        EXPECT_EQ(a.request->result, 2);
        EXPECT_EQ(a.request->error, "Failed to create a transfer handle");
        EXPECT_EQ(a.request->responseCode, -100);
        EXPECT_EQ(plain->finishResults, std::vector<std::int32_t>{2});
        EXPECT_EQ(b.request->result, 2);
        EXPECT_EQ(retrying->resets, 2) << "each failed attempt is retried like any other";
        // Two retries follow the first attempt, so finish runs 1 + 2 = 3 times, while reset runs
        // only between attempts, 2 times.
        EXPECT_EQ(retrying->finishResults.size(), 3u);
        EXPECT_EQ(c.request->result, 1) << "the handler accepted the outcome";
        EXPECT_EQ(d.request->result, 2);
    }
    // Two separate failures are logged: one for the queue's own multi handle, which does not stop
    // the queue from taking requests, and one for the handle of a single request.
    EXPECT_TRUE(
        log.hasAt("Error", "NetQueue: Failed to create the transfer library's multi handle."));
    EXPECT_TRUE(
        log.hasAt("Error", "NetQueue: Failed to create a transfer handle: http://127.0.0.1:1/a"));
    // One start line for each attempt, 3 in all, matching the three finish calls counted above.
    EXPECT_EQ(log.count("NetQueue: Starting net action http://127.0.0.1:1/b"), 3u);
    EXPECT_TRUE(log.has("NetQueue: Action should retry: http://127.0.0.1:1/b"));
    EXPECT_TRUE(log.has("NetQueue: Action finalized: http://127.0.0.1:1/c"));
}

// 3: initialize() once, then the functions forward.
TEST(CurlWrapTest, C_InitialisationMakesTheFunctionsForward) {
    ASSERT_TRUE(ostrum::net::initialize());
    ASSERT_TRUE(CurlWrap::initialize()) << "a second call succeeds as well";
    EXPECT_TRUE(CurlWrap::initialized());

    CURL* easy = CurlWrap::easy_init();
    ASSERT_NE(easy, nullptr);
    // Setting the URL starts no transfer, so nothing needs to listen at this address.
    EXPECT_EQ(CurlWrap::easy_setopt(easy, CURLOPT_URL, std::string("http://127.0.0.1/")), CURLE_OK);
    curl_tlssessioninfo* session = nullptr;
    EXPECT_EQ(CurlWrap::easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session), CURLE_OK);
    ASSERT_NE(session, nullptr);
    // The pointer inside the session structure has a type that depends on the TLS library libcurl
    // was built with. Code that treats it as an OpenSSL object relies on this value.
    EXPECT_EQ(session->backend, CURLSSLBACKEND_OPENSSL);
    CURLM* multi = CurlWrap::multi_init();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(CurlWrap::multi_wakeup(multi), CURLM_OK);
    // No transfer was added to the multi handle, so 0 are running. The start value of -5 shows
    // that the 0 was written, and CURLM_OK tells it from the 0 of the uninitialised case.
    int count = -5;
    EXPECT_EQ(CurlWrap::multi_perform(multi, &count), CURLM_OK);
    EXPECT_EQ(count, 0);
    EXPECT_STRNE(CurlWrap::easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "");
    curl_slist* list = CurlWrap::slist_append(nullptr, "a:b");
    EXPECT_NE(list, nullptr);
    CurlWrap::slist_free_all(list);
    // The easy handle was never added to this multi handle, so neither cleanup has to wait for the
    // other.
    EXPECT_EQ(CurlWrap::multi_cleanup(multi), CURLM_OK);
    CurlWrap::easy_cleanup(easy);
}

}  // namespace
