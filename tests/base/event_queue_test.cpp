/*
 * Exercises the queue that hands events from other threads to the window's loop. post() adds an
 * event and calls the waker if no wake-up is pending, take() empties the queue, and close() makes
 * later posts fail. EventProxy and post_to_ui are checked as the routes into it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/app_event.hpp"
#include "janela/bridge_state.hpp"

namespace olvio {
namespace {

TEST(EventQueue, KeepsEachSendersOrderAndWakesOncePerDrain) {
  std::atomic<int> wakes = 0;
  auto queue = std::make_shared<EventQueue>([&] { return ++wakes, true; });
  constexpr int SENDERS = 8, EACH = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) ASSERT_TRUE(queue->post(Script{std::to_string(s) + ":" + std::to_string(i)}));
    });
  for (auto& t : senders) t.join();
  auto events = queue->take();
  ASSERT_EQ(events.size(), std::size_t{SENDERS * EACH});
  std::vector<int> next(SENDERS, 0);
  for (auto& e : events) {
    // The text is "sender:number"; senders may interleave freely, but each one's numbers must
    // count up from 0.
    const auto& text = std::get<Script>(e).text;
    const int s = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[s]++);
  }
  EXPECT_EQ(wakes.load(), 1);  // no drain ran in between, so one wake-up sufficed
  queue->post(Exit{});
  EXPECT_EQ(wakes.load(), 2);
}

TEST(EventQueue, FailsOnceClosedOrUnwakeable) {
  auto queue = std::make_shared<EventQueue>([] { return true; });
  queue->close();
  EXPECT_FALSE(queue->post(Exit{}));
  EXPECT_FALSE(EventProxy{queue}.send(Exit{}));

  auto dead = std::make_shared<EventQueue>([] { return false; });
  // A waker that returns false makes post() fail, and the event is not kept.
  EXPECT_FALSE(dead->post(Exit{}));
  EXPECT_TRUE(dead->take().empty());
  EXPECT_FALSE(EventProxy{}.send(Exit{}));
}

TEST(EventQueue, EventsPostedBeforeTheLoopRunsAreKept) {
  auto queue = std::make_shared<EventQueue>();
  BridgeState state;
  state.proxy->set(EventProxy{queue});
  post_to_ui(state, Script{"1"});
  post_to_ui(state, Navigate{"2"});
  int wakes = 0;
  // Events are already waiting, so setting the waker must call it at once, one time for both.
  queue->set_waker([&] { return ++wakes, true; });
  EXPECT_EQ(wakes, 1);
  auto events = queue->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Script>(events[0]).text, "1");
  queue->close();
  post_to_ui(state, Exit{});  // silently dropped
  EXPECT_TRUE(queue->take().empty());
}

}  // namespace
}  // namespace olvio
