/*
 * Opens the library through the platform backend and answers symbol lookups, null when nothing was
 * opened.
 */
#include "launch/plugin_library.h"

#include "platform/platform.h"

PluginLibrary::PluginLibrary(const ostrum::filesystem::path& file)
    : library_(ostrum::platform::openLibrary(file, error_)) {}

void* PluginLibrary::getSymbol(const std::string& name) const {
    return library_ ? library_->symbol(name) : nullptr;
}
