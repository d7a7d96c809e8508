// ScopedEnvironment: environment variables changed for one test and put back
// afterwards.
//
// Each variable's first value (or its absence) is saved the first time the
// object changes it and restored when the object is destroyed. Not thread-safe:
// the environment is process-wide, so use it only while no other thread runs.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velmora::testing {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Sets `name` when `value` holds one, unsets it otherwise.
    void assign(const std::string& name, const std::optional<std::string>& value);

  private:
    void save(const std::string& name);

    std::map<std::string, std::optional<std::string>> saved_;
};

// The environment of a user whose programs run against the product manifest
// at `manifestUrl`: their own application-data, home and temporary folders
// below `root` (not created here), English texts, no display (no desktop
// dialog), that URL as the manifest URL of the programs' test probes, and no
// trusted manifest keys (whatever the build was configured with), so that
// manifests are used unsigned unless the test sets its keys.
void useTestUser(ScopedEnvironment& env, const std::string& root, const std::string& manifestUrl);

}  // namespace velmora::testing
