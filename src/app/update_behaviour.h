// UpdateBehaviour: how the command line lets a run treat outdated components.
#pragma once

#include <cstdint>

// Stored as a 32-bit integer. Any value above Normal acts as Force.
enum class UpdateBehaviour : std::int32_t {
    Skip = 0,    // no component is updated
    Normal = 1,  // a component is updated when the selected release differs
    Force = 2,   // every component the manifest knows is updated, even when current
};
