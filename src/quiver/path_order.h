// Sorting many paths by path::compare without chasing pointers.
//
// Comparing paths in place reaches each path's components through two
// pointers, and for tens of thousands of paths the cache misses cost far more
// than the comparisons. pathOrder encodes every path once into one contiguous
// arena, in a form whose byte order is path::compare's order, and sorts
// indices by those keys. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/path.h"

namespace quiver {

// Appends the order key of `p` to `out`: the root and each component, each
// followed by the bytes 00 00, with a 00 byte inside them written 00 FF. Keys
// compare bytewise as the paths compare with path::compare.
void appendPathOrderKey(std::string& out, const ostrum::filesystem::path& p);

// The indices of `items` in the order of path::compare over pathOf(item); the
// order among equal paths is that of `items`.
template <class T, class PathOf>
std::vector<std::uint32_t> pathOrder(const std::vector<T>& items, PathOf pathOf) {
    std::string arena;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // offset, length
    keys.reserve(items.size());
    for (const T& item : items) {
        const std::size_t begin = arena.size();
        appendPathOrderKey(arena, pathOf(item));
        keys.emplace_back(begin, arena.size() - begin);
    }
    std::vector<std::uint32_t> order(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const std::string_view all(arena);
    std::stable_sort(order.begin(), order.end(), [&keys, all](std::uint32_t a, std::uint32_t b) {
        return all.substr(keys[a].first, keys[a].second) <
               all.substr(keys[b].first, keys[b].second);
    });
    return order;
}

}  // namespace quiver
