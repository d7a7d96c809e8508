// The sample launcher core variants for the launch tests, each copied to a
// fresh file so that every test loads its own instance of the library (its
// records start empty) whatever an earlier test left loaded.
#pragma once

#include <filesystem>
#include <string>

#include "launch/plugin_library.h"

namespace launchtest {

inline const std::string kFullCore = VELMORA_SAMPLE_CORE;
inline const std::string kMinimalCore = VELMORA_SAMPLE_CORE_MINIMAL;
inline const std::string kNoVersionInfoCore = VELMORA_SAMPLE_CORE_NO_VERSION_INFO;
inline const std::string kABI2Core = VELMORA_SAMPLE_CORE_ABI2;
inline const std::string kThrowingABICore = VELMORA_SAMPLE_CORE_THROWING_ABI;

// Copies `variant` to `target` (its folders created) and returns `target`.
// A file already there is removed first, never rewritten in place: a library
// that is still mapped (loaded, or kept by the loader) must not change under
// the process, just as an update renames a new file into place.
inline std::string installCore(const std::string& variant, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::remove(target);
    std::filesystem::copy_file(variant, target);
    return target;
}

// Holds the library at `file` open, so that the instance the code under test
// loads (dlopen counts references) outlives the code's own release, and
// reads what that instance has recorded, one record a line.
class CoreProbe {
  public:
    explicit CoreProbe(const std::string& file)
        : library_(ostrum::filesystem::path::fromUnixyPath(file)) {}

    std::string report() const {
        auto get = reinterpret_cast<const char* (*)()>(library_.getSymbol("SampleCoreReport"));
        return get != nullptr ? get() : "<no report>";
    }

  private:
    PluginLibrary library_;
};

}  // namespace launchtest
