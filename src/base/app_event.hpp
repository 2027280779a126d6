// AppEvent: the one message any thread sends to the UI thread, and the queue that
// carries it. Workers post through an EventProxy; the UI loop drains the queue.
#pragma once

#include <deque>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace olvio {

struct Script { std::string text; };
struct Navigate { std::string url; };
struct Notify { std::string text; };
struct Restart {};
struct Exit {};

using AppEvent = std::variant<Script, Navigate, Notify, Restart, Exit>;

// Thread-safe FIFO that wakes the UI loop. One queue keeps each sender's order.
class EventQueue {
 public:
  // Schedules a drain on the UI thread; returns false when the loop cannot be woken.
  using Waker = std::function<bool()>;

  explicit EventQueue(Waker waker = {}) : waker_(std::move(waker)) {}

  // Never waits for the UI. False once the queue is closed or the wake-up failed.
  bool post(AppEvent event);
  // UI side: everything queued so far, in order. Later posts schedule a new drain.
  std::deque<AppEvent> take();
  // After the loop has ended: every later post fails.
  void close();
  void set_waker(Waker waker);

 private:
  std::mutex mutex_;
  std::deque<AppEvent> events_;
  bool drain_scheduled_ = false;
  bool closed_ = false;
  Waker waker_;
};

struct EventProxy {
  std::shared_ptr<EventQueue> queue;
  bool send(AppEvent event) const { return queue && queue->post(std::move(event)); }
};

}  // namespace olvio
