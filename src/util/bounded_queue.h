#pragma once
// The one queue type behind every in-process channel: bounded, blocking, with a timed push,
// and closable so that a reader blocked on it can be ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace lokmar {

template <typename T>
class BoundedQueue {
public:
    // A capacity of 0 makes a hand-over channel: a push returns only once a reader took the item.
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits at most `timeout` for room (and, for a hand-over channel, for a reader to take the item).
    bool PushFor(T item, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mu_);
        const std::size_t room = capacity_ == 0 ? 1 : capacity_;
        if (!not_full_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < room; })) return false;
        if (closed_) return false;
        items_.push_back(std::move(item));
        const std::uint64_t ticket = ++pushed_;
        not_empty_.notify_one();
        if (capacity_ != 0) return true;
        // Hand-over: wait until our item has been taken; take it back when nobody came in time.
        if (taken_changed_.wait_until(lock, deadline, [&] { return closed_ || popped_ >= ticket; })) return popped_ >= ticket;
        if (popped_ < ticket && !items_.empty()) {
            items_.pop_back();
            --pushed_;
            not_full_.notify_one();
        }
        return false;
    }

    // Never waits: false when full or closed.
    bool TryPush(T item) { return capacity_ != 0 && PushFor(std::move(item), std::chrono::milliseconds(0)); }

    // Blocks until an item arrives; nothing once the queue is closed.
    std::optional<T> Pop() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return TakeLocked();
    }

    std::optional<T> PopFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return TakeLocked();
    }

    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        items_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
        taken_changed_.notify_all();
    }

    bool Closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

    std::size_t Capacity() const { return capacity_; }

private:
    std::optional<T> TakeLocked() {
        if (closed_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        ++popped_;
        not_full_.notify_one();
        taken_changed_.notify_all();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_, taken_changed_;
    std::deque<T> items_;
    std::uint64_t pushed_ = 0, popped_ = 0;
    bool closed_ = false;
};

}  // namespace lokmar
