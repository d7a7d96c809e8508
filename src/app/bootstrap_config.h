// BootstrapConfig: the build configuration compiled into the program.
//
// The one instance, BootstrapBuildConfig, is a constant made during static
// initialisation, before main runs, from the build settings
// (cmake/BootstrapBuildSettings.cmake and, for the Sentry endpoint, those of
// src/sentry). Code that runs during static initialisation itself must not
// read it: use the accessor bootstrapBuildConfig(), which is safe at any time.
//
// Threads: immutable; any thread may read it.
#pragma once

#include <string>
#include <string_view>

struct BootstrapConfig {
    // The bootstrap's own version, decimal digits ("933").
    std::string version;
    // Build time stamp, ISO 8601 UTC ("2021-03-01T13:25:59Z").
    std::string buildTime;
    // Build identifier: the commit, 40 lower-case hexadecimal digits (40
    // zeros when the build knew none).
    std::string buildId;
    // URL of the launcher product manifest for this operating system.
    std::string manifestUrl;
    // Help link; not read by the program.
    std::string helpUrl;
    // Main class of the Java launcher.
    std::string javaMainClass;
    // Product id; the name of the application-data folder (a plain name).
    std::string gameId;
    // Id of a second product; not read by the program.
    std::string secondGameId;
    // The Sentry ingestion endpoint: host (and port), project number, public
    // key. All empty in a default build, which therefore sends no reports.
    std::string sentryHost;
    std::string sentryProject;
    std::string sentryKey;
};

// The configuration of this build, made on first use (thread-safe).
const BootstrapConfig& bootstrapBuildConfig();

// The same object, for the code that runs after static initialisation.
extern const BootstrapConfig& BootstrapBuildConfig;

namespace bootstrap {

// Public key, as hexadecimal text, that hidden log messages are sealed to;
// empty when the build names none.
std::string_view logSealPublicKey();

// The Ed25519 public keys a product manifest must be signed with, as the
// build setting VELMORA_MANIFEST_KEYS gives them (64 hexadecimal digits
// each, separated by commas); empty when the build trusts none, and then
// manifests are used unsigned.
std::string_view manifestTrustedKeys();

}  // namespace bootstrap
