/*
 * Checks how handle_app_event and handle_window_event turn application and window events into UI
 * calls and a loop decision. Each test builds a FakeUi, passes its port to an EventHandler, feeds
 * it events and compares the recorded calls, in order, with the expected list. The handler keeps
 * the focus state between events, so a FocusChanged event decides what later poll ticks and
 * notifications do.
 */
#include "main/event_handler.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

// Records what the handler asked the window and the webview to do.
struct FakeUi {
  // One text per call, kind first and then the argument, so a single comparison checks kind,
  // argument and order.
  std::vector<std::string> calls;
  bool start_succeeds = true;
  // The callbacks capture this, so the FakeUi must stay in place and outlive the handler that uses
  // its port.
  UiPort port() {
    return UiPort{
        [this](const std::string& s) { calls.push_back("eval:" + s); },
        [this](const std::string& u) { calls.push_back("navigate:" + u); },
        [this](const std::string& t) { calls.push_back("notify:" + t); },
        [this] { calls.push_back("attention"); },
        [this](const std::filesystem::path& p) {
          // Recorded before the result is given, so a start that fails still shows up in calls.
          calls.push_back("start:" + p.string());
          return start_succeeds;
        },
    };
  }
};

TEST(EventHandler, PollTicksOnlyInTheBackground) {
  FakeUi ui;
  // The third member is true, and the handler acts as focused before any FocusChanged event
  // arrives.
  EventHandler h{ui.port(), std::nullopt, true};
  EXPECT_EQ(handle_app_event(h, Script{"window.__olvioPollTick&&__olvioPollTick()"}), LoopControl::Wait);
  EXPECT_TRUE(ui.calls.empty());
  handle_window_event(h, FocusChanged{false});
  handle_app_event(h, Script{"window.__olvioPollTick&&__olvioPollTick()"});
  // Anything that starts with the prefix counts as a tick.
  handle_app_event(h, Script{"window.__olvioPollTickX()"});
  // One letter short of the tick prefix, so it is evaluated unchanged even in the background.
  handle_app_event(h, Script{"window.__olvioPollTic"});
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"eval:window.__olvioBgPoll&&window.__olvioBgPoll()",
                                                "eval:window.__olvioBgPoll&&window.__olvioBgPoll()",
                                                "eval:window.__olvioPollTic"}));
  ui.calls.clear();
  handle_window_event(h, FocusChanged{true});
  handle_app_event(h, Script{"window.__olvioPollTick&&__olvioPollTick()"});
  EXPECT_TRUE(ui.calls.empty());
}

TEST(EventHandler, ScriptsAndNavigation) {
  FakeUi ui;
  EventHandler h{ui.port(), std::nullopt, true};
  handle_app_event(h, Script{"window.__olvioStep&&__olvioStep(\"x\")"});
  handle_app_event(h, Navigate{"olvio://localhost/"});
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"eval:window.__olvioStep&&__olvioStep(\"x\")",
                                                "navigate:olvio://localhost/"}));
}

TEST(EventHandler, NotifyOnlyWhileUnfocused) {
  FakeUi ui;
  EventHandler h{ui.port(), std::nullopt, true};
  handle_app_event(h, Notify{"mesa 3"});
  EXPECT_TRUE(ui.calls.empty());
  handle_window_event(h, FocusChanged{false});
  handle_app_event(h, Notify{"mesa 3"});
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"notify:mesa 3", "attention"}));
}

TEST(EventHandler, RestartNeedsAPathAndAStartedProcess) {
  FakeUi ui;
  EventHandler without_path{ui.port(), std::nullopt, true};
  EXPECT_EQ(handle_app_event(without_path, Restart{}), LoopControl::Wait);
  EXPECT_TRUE(ui.calls.empty());

  EventHandler h{ui.port(), std::filesystem::path("/opt/olvio/olvio-garcom"), true};
  // A failed start must keep the loop running; only a started process lets the handler return
  // Exit.
  ui.start_succeeds = false;
  EXPECT_EQ(handle_app_event(h, Restart{}), LoopControl::Wait);
  ui.start_succeeds = true;
  EXPECT_EQ(handle_app_event(h, Restart{}), LoopControl::Exit);
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"start:/opt/olvio/olvio-garcom", "start:/opt/olvio/olvio-garcom"}));
}

TEST(EventHandler, ExitAndClose) {
  FakeUi ui;
  EventHandler h{ui.port(), std::nullopt, true};
  EXPECT_EQ(handle_app_event(h, Exit{}), LoopControl::Exit);
  EXPECT_EQ(handle_window_event(h, CloseRequested{}), LoopControl::Exit);
  EXPECT_TRUE(ui.calls.empty());
}

}  // namespace
}  // namespace olvio
