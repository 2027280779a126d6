// The client ignores SIGPIPE at start-up (a peer that goes away must be an error
// value, not the end of the process); every test process does the same, whatever
// single test ctest runs in it.
#include <csignal>

namespace {
const bool SIGPIPE_IGNORED = (std::signal(SIGPIPE, SIG_IGN), true);
}
