// How many ends of the web process in a minute the page comes back from in place.
#include "platform/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace olvio::platform {
namespace {

using std::chrono::seconds;

TEST(RecoveryLimit, ThreeInAMinuteComeBackInPlaceTheFourthDoesNotAndTheCountStartsAgain) {
  struct Case {
    const char* what;
    std::vector<int> at;          // seconds of each end
    std::vector<bool> in_place;   // what note_recovery answers for each
  };
  const Case cases[] = {
      {"four quickly", {0, 1, 2, 3}, {true, true, true, false}},
      {"the fourth just inside the minute", {0, 20, 40, 59}, {true, true, true, false}},
      {"the first has left the minute", {0, 20, 40, 60}, {true, true, true, true}},
      {"spread out", {0, 61, 122, 183, 244}, {true, true, true, true, true}},
      {"after going to the loading page, three again", {0, 1, 2, 3, 4, 5, 6, 7}, {true, true, true, false, true, true, true, false}},
  };
  for (const Case& c : cases) {
    RecoveryLimit limit;
    const auto start = std::chrono::steady_clock::time_point{} + seconds(1000);
    std::vector<bool> got;
    for (int at : c.at) got.push_back(note_recovery(limit, start + seconds(at)));
    EXPECT_EQ(got, c.in_place) << c.what;
  }
}

}  // namespace
}  // namespace olvio::platform
