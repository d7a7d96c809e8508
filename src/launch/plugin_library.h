// PluginLibrary: one launcher core library, opened through the platform
// backend (dlopen on Linux) and released when the object is destroyed.
//
// Movable, not copyable. Addresses returned by getSymbol stay valid while the
// object (or the one it was moved into) lives. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "filesystem/path.h"
#include "platform/backend.h"

class PluginLibrary {
  public:
    // Opens `file`; loaded() tells whether that worked.
    explicit PluginLibrary(const ostrum::filesystem::path& file);
    PluginLibrary(PluginLibrary&&) noexcept = default;
    PluginLibrary& operator=(PluginLibrary&&) noexcept = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    ~PluginLibrary() = default;

    bool loaded() const { return library_ != nullptr; }
    // The system's reason when the library could not be opened.
    const std::string& error() const { return error_; }
    // The address of the exported function `name`; null when there is none
    // or the library is not loaded.
    void* getSymbol(const std::string& name) const;

  private:
    // Declared first: the library's construction fills it.
    std::string error_;
    std::unique_ptr<ostrum::platform::SharedLibrary> library_;
};
