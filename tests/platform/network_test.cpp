// The network check on real interfaces: this machine's, and those of a fresh
// network namespace that a child process sets up before it asks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace {

namespace platform = ostrum::platform;
using ostrum::filesystem::path;

// True when the kernel routing table has an IPv4 default route through an
// interface other than the loopback: such an interface is up and addressed.
bool hasDefaultRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination;
        fields >> interface >> destination;
        if (destination == "00000000" && interface != "lo")
            return true;
    }
    return false;
}

TEST(NetworkTest, ThisMachineWithADefaultRouteHasNetworkAccess) {
    if (!hasDefaultRoute())
        GTEST_SKIP() << "this machine has no default route to compare with";
    EXPECT_TRUE(platform::hasNetworkAccess());
}

// Runs `setup` as root in a fresh network namespace, then the probe's network
// check there. The probe's exit status: 0 network, 1 none, 77 setup failed.
platform::ProcessResult checkInFreshNamespace(const std::string& setup) {
    platform::ProcessOptions run;
    run.program = path::fromUnixyPath("/usr/bin/unshare");
    run.arguments = {"-n", "/bin/sh",
                     "-c", "{ " + setup + "; } || exit 77; exec \"$1\" network",
                     "sh", VELMORA_PLATFORM_PROBE};
    return platform::startProcess(run);
}

TEST(NetworkTest, FreshNetworkNamespaces) {
    platform::ProcessResult allowed = checkInFreshNamespace("true");
    if (!allowed.started() || (allowed.exitStatus != 0 && allowed.exitStatus != 1)) {
        GTEST_SKIP() << "unshare -n is not permitted here (needs root and namespaces); the "
                        "answer is covered through a replaced backend in PlatformBackendTest";
    }

    const std::string veth = "ip link add v0 type veth peer name v1";
    const std::string no_ipv6 =
        "echo 1 > /proc/sys/net/ipv6/conf/v0/disable_ipv6 && "
        "echo 1 > /proc/sys/net/ipv6/conf/v1/disable_ipv6";
    const std::string both_up = "ip link set v0 up && ip link set v1 up";
    struct Case {
        const char* what;
        std::string setup;
        bool network;
    };
    const Case cases[] = {
        {"nothing but a loopback that is down", "true", false},
        {"a loopback that is up", "ip link set lo up", false},
        {"a running link with an IPv4 address",
         veth + " && " + no_ipv6 + " && " + both_up + " && ip addr add 10.9.9.1/24 dev v0", true},
        {"a running link with only an IPv6 address",
         veth + " && " + both_up + " && ip addr add fd00:9::1/64 dev v0 nodad", true},
        {"a running link without any address", veth + " && " + no_ipv6 + " && " + both_up, false},
        {"a link that is up but not running (its peer is down)",
         veth + " && " + no_ipv6 + " && ip addr add 10.9.9.1/24 dev v0 && ip link set v0 up",
         false},
        {"a link with an address that is down", veth + " && ip addr add 10.9.9.1/24 dev v0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ProcessResult result = checkInFreshNamespace(c.setup);
        ASSERT_TRUE(result.started()) << result.error.message();
        if (result.exitStatus == 77) {
            std::cout << "not checked, the namespace could not be set up: " << c.what << "\n";
            continue;
        }
        EXPECT_EQ(result.exitStatus, c.network ? 0 : 1);
    }
}

}  // namespace
