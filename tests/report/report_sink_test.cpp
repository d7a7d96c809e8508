#include "report/report_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "report/recording_sink.h"
#include "report/sentry_log.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using velmora::testing::LogCapture;
using velmora::testing::RecordingSink;
using velmora::testing::ScopedReportSink;

// A sink whose addBreadCrumb waits until the test lets it go, to hold a call
// in progress.
class BlockingSink : public RecordingSink {
  public:
    void addBreadCrumb(sentry::BreadCrumbRecord&& crumb) override {
        entered.set_value();
        release.get_future().wait();
        RecordingSink::addBreadCrumb(std::move(crumb));
    }
    std::promise<void> entered;
    std::promise<void> release;
};

// A sink that reports from inside a call, as the error reporter's own queue
// does.
class ReportingSink : public RecordingSink {
  public:
    void captureError(const std::string& text) override {
        SENTRY_BREADCRUMB(Info, Network) << "queued " << text.size();
        RecordingSink::captureError(text);
    }
};

TEST(ReportSinkRegistration, SetReturnsThePreviousAndClearOnlyItsOwn) {
    RecordingSink first;
    RecordingSink second;
    EXPECT_EQ(sentry::setReportSink(&first), nullptr);
    EXPECT_EQ(sentry::setReportSink(&second), &first);

    sentry::clearReportSink(&first);  // not registered: nothing changes
    sentry::clearReportSink(nullptr);
    sentry::safeAddTag("k", "v");
    EXPECT_TRUE(first.tags().empty());
    EXPECT_EQ(second.tags().size(), 1u);

    sentry::clearReportSink(&second);
    EXPECT_EQ(sentry::setReportSink(nullptr), nullptr);
}

TEST(ReportSinkRegistration, ReplacingWaitsForCallsInProgress) {
    LogCapture log;
    BlockingSink blocking;
    sentry::setReportSink(&blocking);
    std::thread reporter([] { SENTRY_BREADCRUMB(Info, Thread) << "held"; });
    blocking.entered.get_future().wait();

    std::future<sentry::ReportSink*> replaced =
        std::async(std::launch::async, [] { return sentry::setReportSink(nullptr); });
    // The call into the old sink is still running: the replacement must not
    // return, or its caller could destroy the sink under the call.
    EXPECT_EQ(replaced.wait_for(200ms), std::future_status::timeout);
    // New statements already go past the old sink.
    SENTRY_BREADCRUMB(Info, Thread) << "after";

    blocking.release.set_value();
    reporter.join();
    ASSERT_EQ(replaced.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(replaced.get(), &blocking);
    ASSERT_EQ(blocking.crumbs().size(), 1u);
    EXPECT_NE(blocking.crumbs()[0].message.find("held"), std::string::npos);
    EXPECT_TRUE(log.hasAt("Info", "after"));
}

TEST(ReportSinkRegistration, ASinkMayReportFromInsideACall) {
    LogCapture log;
    ReportingSink sink;
    ScopedReportSink scoped(&sink);
    SENTRY_MESSAGE(Error) << "boom";
    ASSERT_EQ(sink.errors().size(), 1u);
    ASSERT_EQ(sink.crumbs().size(), 1u);
    EXPECT_NE(sink.crumbs()[0].message.find("queued "), std::string::npos);
}

// Threads report while the sink is swapped back and forth: every breadcrumb
// reaches at most one sink and always the log.
TEST(ReportSinkRegistration, SwappingUnderLoadSendsEachStatementAtMostOnce) {
    LogCapture log;
    RecordingSink a;
    RecordingSink b;
    constexpr int kThreads = 6;
    constexpr int kEach = 400;
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        sentry::ReportSink* sinks[] = {&a, &b, nullptr};
        for (int i = 0; swapping.load(); ++i)
            sentry::setReportSink(sinks[i % 3]);
        sentry::setReportSink(&a);
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                SENTRY_BREADCRUMB(Info, Thread) << "step " << i;
        });
    }
    for (std::thread& reporter : reporters)
        reporter.join();
    swapping = false;
    swapper.join();
    // With the swapping over, a last statement reaches the final sink.
    SENTRY_BREADCRUMB(Info, Thread) << "last";
    sentry::setReportSink(nullptr);

    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_LE(a.crumbs().size() + b.crumbs().size(),
              static_cast<std::size_t>(kThreads * kEach + 1));
    ASSERT_FALSE(a.crumbs().empty());
    EXPECT_NE(a.crumbs().back().message.find("last"), std::string::npos);
}

}  // namespace
