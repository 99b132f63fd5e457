#pragma once
// An unbuffered rendezvous queue: Send returns only once a receiver has
// taken the message (or the queue was closed, in which case Send returns
// false). Receive waits for a message and returns nullopt once the queue is
// closed and no sender is waiting.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tovra::base {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    // One message in flight at a time.
    send_cv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    uint64_t ticket = ++sent_;
    recv_cv_.notify_one();
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ < ticket) {  // closed before anyone took it
      slot_.reset();
      send_cv_.notify_one();
      return false;
    }
    return true;
  }

  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    recv_cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> out(std::move(*slot_));
    slot_.reset();
    ++taken_;
    taken_cv_.notify_all();
    send_cv_.notify_one();
    return out;
  }

  // Wakes every waiter; later sends fail and receives return nullopt.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_, taken_cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace tovra::base
