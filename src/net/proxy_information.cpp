/*
 * Builds the process-wide proxy record once during static initialisation: one default record
 * passes by reference through three fetch steps, which are empty here, and is returned still in
 * its default state.
 */
#include "net/proxy_information.h"

namespace ostrum::net {
namespace {

ProxyConfig fetchAll() {
    ProxyConfig config;
    ProxyInformation::_fetchProxyAutoConfigURL(config);
    ProxyInformation::_fetchManualProxy(config);
    ProxyInformation::_fetchProxyBypassList(config);
    return config;
}

}  // namespace

ProxyConfig ProxyInformation::instance = fetchAll();

// Nothing to read on this platform.
void ProxyInformation::_fetchProxyAutoConfigURL(ProxyConfig&) {}
void ProxyInformation::_fetchManualProxy(ProxyConfig&) {}
void ProxyInformation::_fetchProxyBypassList(ProxyConfig&) {}

}  // namespace ostrum::net
