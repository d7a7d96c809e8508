// Open-source credits: the notices of the components the programs are built
// from, compiled in as JSON documents and handed to the launcher core.
//
// Two documents are compiled in, generated from the installed packages when
// the program is built: COMMON_LICENSES (every component) and CURL_LICENSES
// (the network library and its compression library). The process-wide
// credits are made on first use by merging them in that order; a library is
// listed once per (name, version).
//
// Threads: registerLicenseTypes and getSerializedCredits may be called from
// any thread; the credits are built once, under thread-safe static
// initialisation, and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reflection/reflection.h"

namespace util {

// One component: JSON keys "name", "version", "url", "license".
struct LicenseInfo {
    REFLECTED_STRUCT(LicenseInfo);
    REFLECTED_FIELD(name, std::string);
    REFLECTED_FIELD(version, std::string);  // a release number or a source revision
    REFLECTED_FIELD(url, std::string);      // the project's web address
    REFLECTED_FIELD(license, std::string);  // the full licence text

    LicenseInfo() = default;
    LicenseInfo(std::string name_, std::string version_, std::string url_, std::string license_);
};

// The credits document: {"libraries": [LicenseInfo...]}.
struct Credits {
    REFLECTED_STRUCT(Credits);
    REFLECTED_FIELD(libraries, std::vector<LicenseInfo>);
};

// The compiled-in documents, zero-terminated JSON texts.
extern const char COMMON_LICENSES[];
extern const char CURL_LICENSES[];

// Registers Credits and the types it holds with the type registry.
void registerLicenseTypes();

// Reads `document` (a credits document; errors in it are ignored and whatever
// could be read is used) and appends each library whose (name, version) pair
// `credits` does not hold yet, in document order, after the existing ones.
void mergeCredits(Credits& credits, std::string_view document);

// The process-wide credits as JSON text, written by jsoncpp's default stream
// writer (styled, tab-indented, members sorted by key).
std::string getSerializedCredits();

}  // namespace util
