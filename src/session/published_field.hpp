#pragma once
// The session's parts publish their figures the way the coordinator does:
// every assignment of an observable field is followed by one call of the
// change callback, which the coordinator forwards to its onChange.

#include <functional>
#include <utility>

namespace pravex {

template <class T, class U> void publish(T& field, U&& value, const std::function<void()>& changed) {
    field = std::forward<U>(value);
    if (changed) changed();
}

// For mirrored counters and modes: written, and announced, only when they change.
template <class T, class U> void publishIfChanged(T& field, U&& value, const std::function<void()>& changed) {
    if (field == value) return;
    publish(field, std::forward<U>(value), changed);
}

} // namespace pravex
