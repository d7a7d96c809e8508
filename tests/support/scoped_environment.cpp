/*
 * Each change goes through save(), which notes a variable's old state before setenv or unsetenv
 * touches it. The destructor walks those notes and puts every variable back.
 */
#include "support/scoped_environment.h"

#include <cstdlib>

namespace velmora::testing {

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        // An empty optional means the variable did not exist, which differs from one that existed
        // with an empty value.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScopedEnvironment::save(const std::string& name) {
    // Only the first state counts: after 0 -> 1 -> 2 the destructor must restore 0, not 1.
    if (saved_.count(name) != 0)
        return;
    const char* value = std::getenv(name.c_str());
    // The value is copied, since a later setenv may invalidate getenv's pointer.
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
}

void ScopedEnvironment::assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        set(name, *value);
    } else {
        unset(name);
    }
}

void useTestUser(ScopedEnvironment& env, const std::string& root, const std::string& manifestUrl) {
    env.set("XDG_DATA_HOME", root + "/data");
    env.set("HOME", root + "/home");
    env.set("TMPDIR", root + "/tmp");
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.set("LANGUAGE", "en_US");
    env.set("VELMORA_TEST_MANIFEST_URL", manifestUrl);
    env.set("VELMORA_TEST_TRUSTED_KEYS", "");
}

}  // namespace velmora::testing
