#pragma once
// An unbuffered rendezvous queue: Send returns only once a receiver has
// taken the message (or the queue was closed, in which case Send returns
// false). Receive waits for a message and returns nullopt once the queue is
// closed and no sender is waiting. ReceiveInto hands the message to a
// function before its sender returns, so what the receiver does with it
// comes before anything the sender does next.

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
    // A message being handled when the queue closes is still taken.
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || (closed_ && !handling_); });
    if (taken_ < ticket) {  // closed before anyone took it
      slot_.reset();
      send_cv_.notify_one();
      return false;
    }
    return true;
  }

  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    recv_cv_.wait(lock, [&] { return closed_ || (slot_.has_value() && !handling_); });
    if (!slot_.has_value() || handling_) return std::nullopt;
    std::optional<T> out(std::move(*slot_));
    slot_.reset();
    ++taken_;
    taken_cv_.notify_all();
    send_cv_.notify_one();
    return out;
  }

  // Waits for a message and calls handle(message) with it; the message's
  // sender returns only after handle has. False, without a call, once the
  // queue is closed and no sender is waiting.
  template <class F>
  bool ReceiveInto(F&& handle) {
    std::unique_lock<std::mutex> lock(mu_);
    recv_cv_.wait(lock, [&] { return closed_ || (slot_.has_value() && !handling_); });
    if (!slot_.has_value() || handling_) return false;
    // The message stays in its slot, where no one else touches it: other
    // senders wait for the slot, other receivers for the handling to end.
    handling_ = true;
    lock.unlock();
    struct Done {
      Chan* c;
      ~Done() {
        std::lock_guard<std::mutex> l(c->mu_);
        c->handling_ = false;
        c->slot_.reset();
        ++c->taken_;
        c->taken_cv_.notify_all();
        c->send_cv_.notify_one();
        c->recv_cv_.notify_all();
      }
    } done{this};
    handle(std::as_const(*slot_));
    return true;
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
  bool handling_ = false;  // ReceiveInto is handling the message in the slot
};

}  // namespace tovra::base
