// util::CachedVariable: a value that is loaded on demand and trusted for a
// fixed lifetime, so that an expensive query (the network check, for one)
// does not run on every use.
//
//   util::CachedVariable<bool> online(std::chrono::seconds(30));
//   std::optional<bool> up = online.get_or_load_and_set(
//       []() -> std::optional<bool> { return ostrum::platform::hasNetworkAccess(); });
//
// The loader answers an optional: nothing means "could not tell", and then
// nothing is stored (an older value stays, but it is not trusted once its
// lifetime is over).
//
// Thread-safe: every operation holds the object's recursive mutex, also while
// the loader runs, so a loader may itself call back into the same object.
// Clock is a std::chrono clock type (steady by default; tests pass a clock of
// their own).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <typename T, typename Clock = std::chrono::steady_clock>
class CachedVariable {
  public:
    explicit CachedVariable(std::chrono::seconds lifetime) : lifetime_(lifetime) {}
    CachedVariable(const CachedVariable&) = delete;
    CachedVariable& operator=(const CachedVariable&) = delete;

    // The stored value while it is younger than the lifetime; otherwise
    // update_and_get(loader).
    template <typename Loader>
    std::optional<T> get_or_load_and_set(Loader&& loader) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (hasValue_ && Clock::now() - stored_ < lifetime_)
            return value_;
        return update_and_get(std::forward<Loader>(loader));
    }

    // Runs the loader (a callable returning std::optional<T>); a value it
    // produces is stored with the current time. Returns what it produced.
    template <typename Loader>
    std::optional<T> update_and_get(Loader&& loader) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::optional<T> loaded = std::forward<Loader>(loader)();
        if (loaded) {
            value_ = *loaded;
            stored_ = Clock::now();
            hasValue_ = true;
        }
        return loaded;
    }

  private:
    const std::chrono::seconds lifetime_;
    typename Clock::time_point stored_{};
    std::recursive_mutex mutex_;
    T value_{};
    bool hasValue_ = false;
};

}  // namespace util
