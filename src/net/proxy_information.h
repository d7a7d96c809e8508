// ostrum::net::ProxyInformation: the system's proxy settings as the start-up
// report and the Java start read them.
//
// The net queue sets no proxy of its own on transfers: a proxy reaches libcurl
// only through libcurl's own environment settings. This platform has no
// system-wide proxy configuration to read, so the three fetch functions leave
// the record as it is and every text stays empty.
//
// Threads: the record is filled during static initialisation and only read
// afterwards.
#pragma once

#include <string>

namespace ostrum::net {

struct ProxyConfig {
    // The proxy auto-configuration URL.
    std::string autoConfigUrl;
    // The manually set proxy.
    std::string manualProxy;
    // The hosts that bypass the proxy.
    std::string bypassList;
    // Host and port of the proxy handed on to a Java launcher core.
    std::string proxyHost;
    std::string proxyPort;
    // Whether the system asks for automatic proxy discovery.
    bool autoDiscovery = false;
};

class ProxyInformation {
  public:
    // The process-wide record, filled by the three functions below.
    static ProxyConfig instance;

    static void _fetchProxyAutoConfigURL(ProxyConfig& config);
    static void _fetchManualProxy(ProxyConfig& config);
    static void _fetchProxyBypassList(ProxyConfig& config);
};

}  // namespace ostrum::net
