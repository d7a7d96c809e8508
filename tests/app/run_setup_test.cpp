/*
 * Checks what the bootstrap reports about its environment at startup, once as log lines and once
 * as breadcrumbs for the error reporter. The tests set the fake platform, the locale and the
 * process-wide proxy record, run the setup or printing function, and compare the messages that
 * were captured. Since the locale and the proxy record are shared by the whole process, scope
 * guards save them first and put them back at the end. A guard must therefore be constructed
 * before the test changes what it protects.
 */
#include "app/run_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "app/bootstrap_config.h"
#include "app/settings_fixture.h"
#include "net/proxy_information.h"
#include "report/recording_sink.h"
#include "report/report_sink.h"
#include "support/log_capture.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace platform = ostrum::platform;

// Puts the process-wide proxy record back after a test changed it.
class ScopedProxyConfig {
  public:
    // Copies the whole record, so a test may replace it or set single fields.
    ScopedProxyConfig() : saved_(ostrum::net::ProxyInformation::instance) {}
    ~ScopedProxyConfig() { ostrum::net::ProxyInformation::instance = saved_; }

  private:
    ostrum::net::ProxyConfig saved_;
};

// Puts the C library's locale back after commonSetup took it from the
// environment, so later tests read system error texts as they expect.
class ScopedCLocale {
  public:
    // With a null pointer setlocale only reports the current locale. The result is copied into a
    // string because later calls of setlocale may overwrite the buffer it points to.
    ScopedCLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~ScopedCLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

  private:
    std::string saved_;
};

TEST_F(SettingsTest, CommonSetupReportsWhatTheRunWorksWith) {
    ScopedCLocale cLocale;
    fake.friendlyName = "Linux Debian GNU/Linux 12 (bookworm)";
    platform::ScopedBackend scope(fake);
    ScopedProxyConfig proxy;
    // An empty record adds no proxy lines, which the exact list of messages below depends on.
    ostrum::net::ProxyInformation::instance = {};
    // Starting from "C" makes the later check meaningful: only commonSetup can have switched to
    // "C.UTF-8". LC_ALL is the variable to set, as it overrides LANG and the other LC_ variables.
    std::setlocale(LC_ALL, "C");
    env.set("LC_ALL", "C.UTF-8");
    LogCapture log;
    // The bootstrap reports as it logs: its paths are shortened for that.
    RecordingSink sink;
    ScopedReportSink reporting{&sink};
    std::vector<std::string> args = commandLine({"--workDir=" + root / "work"});
    Settings settings = commonSetup(args);

    // The C library's locale now comes from the environment.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");

    EXPECT_EQ(args.size(), 4u);
    // The settings refer to the caller's vector itself, so `args` must outlive them.
    EXPECT_EQ(&settings.arguments, &args);
    // Paths reach the report shortened to their root and last component.
    const std::string v = BootstrapBuildConfig.version;
    // ElementsAre fixes the order and the number of lines, so a new line in the report has to be
    // added here too.
    EXPECT_THAT(
        log.messages("Info"),
        ElementsAre("Native Launcher Version: " + v,
                    "Operating System: Linux Debian GNU/Linux 12 (bookworm)",
                    "Application Data directory: //.../velmora",
                    "Executable Path: //.../velmora-launcher", "App Directory dir: //.../app",
                    "Game data directory: //.../work", "Launcher dir: //.../launcher",
                    "Java dir: //.../jre-x64", "TmpDir dir: //.../VelmoraLauncher", "x64: true"));
}

// Records the breadcrumbs the statements hand to the error reporter.
class BreadCrumbSink : public sentry::ReportSink {
  public:
    // The members are initialized before this body runs, so the sink is ready for breadcrumbs once
    // it is registered. The destructor puts the previous sink back, so nested sinks must end in
    // reverse order.
    BreadCrumbSink() { previous_ = sentry::setReportSink(this); }
    ~BreadCrumbSink() override { sentry::setReportSink(previous_); }
    void addBreadCrumb(sentry::BreadCrumbRecord&& crumb) override {
        crumbs.push_back(std::move(crumb));
    }
    void captureError(const std::string&) override { ++errors; }
    // Returns the text unchanged, so the tests see the messages as they were written.
    std::string filter(const std::string& text) override { return text; }
    std::string blacklist(const std::string& text) override { return text; }
    void addTag(const std::string&, const std::string&) override {}

    std::vector<sentry::BreadCrumbRecord> crumbs;  // main thread only here
    int errors = 0;

  private:
    sentry::ReportSink* previous_ = nullptr;
};

TEST_F(SettingsTest, RuntimeInfoGoesOutAsConfigBreadcrumbs) {
    platform::ScopedBackend scope(fake);
    ScopedProxyConfig proxy;
    ostrum::net::ProxyInformation::instance = {};
    ostrum::net::ProxyInformation::instance.manualProxy = "proxy:3128";
    std::vector<std::string> args = commandLine({});
    Settings settings(args);
    BreadCrumbSink sink;
    printRuntimeInfo(settings);
    // Ten lines describe the program, the system and the folders, as in the test above, and the
    // manual proxy adds the eleventh. An assertion, because front() and back() need a list that is
    // not empty.
    ASSERT_EQ(sink.crumbs.size(), 11u);
    for (const sentry::BreadCrumbRecord& crumb : sink.crumbs) {
        EXPECT_EQ(crumb.level, "info") << crumb.message;
        EXPECT_EQ(crumb.category, "config") << crumb.message;
    }
    EXPECT_THAT(sink.crumbs.front().message, ::testing::HasSubstr("Native Launcher Version: "));
    EXPECT_THAT(sink.crumbs.back().message, ::testing::HasSubstr("Specified proxy is used"));
    EXPECT_EQ(sink.errors, 0);
}

// Only the automatic configuration, the manual proxy and the bypass list produce a line, in that
// order. The separate host and port and the final flag add none: the case with "proxy" and "3128"
// still gives one line.
TEST(PrintProxyInformationTest, OneLinePerSetting) {
    ScopedProxyConfig proxy;
    const struct {
        ostrum::net::ProxyConfig config;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {}},
        {{"http://wpad/proxy.pac", "", "", "", "", false}, {"Auto configured proxy is used"}},
        {{"", "proxy:3128", "", "proxy", "3128", false}, {"Specified proxy is used"}},
        {{"", "", "localhost", "", "", false}, {"A Proxy bypass list is used "}},
        {{"http://wpad/proxy.pac", "proxy:3128", "localhost", "", "", true},
         {"Auto configured proxy is used", "Specified proxy is used",
          "A Proxy bypass list is used "}},
    };
    for (const auto& c : cases) {
        ostrum::net::ProxyInformation::instance = c.config;
        // A new capture for each case, so its count starts at zero.
        LogCapture log;
        printProxyInformation();
        EXPECT_THAT(log.messages("Info"), ElementsAreArray(c.lines));
        // Counts the messages of all levels, so a warning or an error beside the expected lines
        // fails the case as well.
        EXPECT_EQ(log.messages().size(), c.lines.size());
    }
}

}  // namespace
}  // namespace velmora::testing
