// The allocator handed to the LZMA SDK's functions: the decoder's and the
// encoder's. Private to the quiver library.
#pragma once

#include <lzma/Types.h>

namespace quiver {

// Plain malloc and free; a failed allocation yields null, which the SDK turns
// into SZ_ERROR_MEM. One shared, stateless instance: safe from any thread.
ISzAlloc* lzmaSdkAllocator();

}  // namespace quiver
