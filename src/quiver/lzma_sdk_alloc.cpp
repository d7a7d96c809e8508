/*
 * Adapts malloc and free to the SDK's callback signatures, ignoring the first argument because no
 * state is kept.
 */
#include <cstdlib>

#include "quiver/lzma_sdk_alloc_private.h"

namespace quiver {
namespace {

void* allocate(void*, size_t size) {
    return std::malloc(size);
}

void release(void*, void* address) {
    std::free(address);
}

ISzAlloc allocator = {allocate, release};

}  // namespace

ISzAlloc* lzmaSdkAllocator() {
    return &allocator;
}

}  // namespace quiver
