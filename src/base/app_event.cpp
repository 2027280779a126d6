#include "base/app_event.hpp"

namespace olvio {

bool EventQueue::post(AppEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  events_.push_back(std::move(event));
  if (drain_scheduled_) return true;
  // Waking while holding the lock keeps a concurrent take() from missing the event;
  // the waker only schedules, it never runs the drain inline.
  if (waker_ && !waker_()) {
    events_.pop_back();
    return false;
  }
  drain_scheduled_ = static_cast<bool>(waker_);
  return true;
}

std::deque<AppEvent> EventQueue::take() {
  std::lock_guard lock(mutex_);
  drain_scheduled_ = false;
  return std::exchange(events_, {});
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

void EventQueue::set_waker(Waker waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  if (!events_.empty() && waker_ && !drain_scheduled_) drain_scheduled_ = waker_();
}

}  // namespace olvio
