// Thread-safe observer list used for every notification in the system.
//
// connect() returns a handle for disconnect(); emit() copies the slot list
// under the lock and calls the slots outside it, so a slot may connect,
// disconnect or emit again without deadlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/util/mutex.hpp"

namespace vexo {

template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    using Handle = std::uint64_t;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Handle connect(Slot slot) {
        std::lock_guard lock(mutex_);
        const Handle handle = ++last_handle_;
        slots_.emplace_back(handle, std::make_shared<Slot>(std::move(slot)));
        return handle;
    }

    void disconnect(Handle handle) {
        std::lock_guard lock(mutex_);
        std::erase_if(slots_, [handle](const auto& entry) { return entry.first == handle; });
    }

    void disconnect_all() {
        std::lock_guard lock(mutex_);
        slots_.clear();
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<Slot>> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot.reserve(slots_.size());
            for (const auto& entry : slots_) snapshot.push_back(entry.second);
        }
        for (const auto& slot : snapshot) (*slot)(args...);
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return slots_.empty();
    }

private:
    mutable Mutex mutex_;
    std::vector<std::pair<Handle, std::shared_ptr<Slot>>> slots_ GUARDED_BY(mutex_);
    Handle last_handle_ GUARDED_BY(mutex_) = 0;
};

// Disconnects a slot when it goes out of scope; used where a listener lives
// shorter than the object it listens to.
template <typename... Args>
class ScopedConnection {
public:
    ScopedConnection(Signal<Args...>& signal, typename Signal<Args...>::Slot slot)
        : signal_(signal), handle_(signal.connect(std::move(slot))) {}
    ~ScopedConnection() { signal_.disconnect(handle_); }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

private:
    Signal<Args...>& signal_;
    typename Signal<Args...>::Handle handle_;
};

}  // namespace vexo
