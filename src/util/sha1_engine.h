// The block-compression engines behind SHA1, and a process-wide switch
// between them for tests and benchmarks.
//
// Every engine computes the same function: it folds whole 64-byte blocks
// into the five SHA-1 state words. The process starts with the fastest
// engine the CPU supports (checked once with cpuid). All functions are
// thread-safe; a switch applies to every SHA1 object from its next
// compression on, and objects keep their state across a switch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace util::sha1_engine {

enum class Engine {
    Portable,  // plain C++, any CPU
    ShaNi,     // x86 SHA extensions (SHA-NI), with SSE4.1
};

// True when this CPU can run `engine`; Portable always can.
bool available(Engine engine);

// The engine SHA1 objects use now.
Engine current();

// Makes every SHA1 in the process use `engine`. Returns false and changes
// nothing when the CPU cannot run it.
bool select(Engine engine);

// Compresses `count` consecutive 64-byte blocks at `blocks` into `state`
// with the current engine.
void compress(std::uint32_t state[5], const unsigned char* blocks, std::size_t count);

}  // namespace util::sha1_engine
