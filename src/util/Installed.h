// A pointer that start-up installs once and any thread then reads: the
// factory or hook through which a lower folder reaches what a higher one
// makes. Null until installed.
#pragma once

#include <atomic>

template <class P>
class Installed {
public:
    constexpr Installed() = default;
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

    P get() const { return _value.load(std::memory_order_acquire); }
    void install(P value) { _value.store(value, std::memory_order_release); }

private:
    std::atomic<P> _value{nullptr};
};
