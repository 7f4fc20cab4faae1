// Plays a run through the whole program (`runEntry`) on the fake platform
// and records what it did, stamped with the virtual time.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "testing/interleaving/runs.h"

namespace voice_input::interleaving {

struct Stamped {
  Duration at;
  std::string bytes;
};

struct Observation {
  int returned = 0;  // by runEntry
  bool loopRan = false;
  // What came before the loop returned (all of it when no loop ran); after
  // it, runEntry adds its own exit.
  std::size_t writesBeforeReturn = 0;
  std::size_t exitsBeforeReturn = 0;
  std::size_t journalBeforeReturn = 0;
  std::vector<Stamped> writes;
  std::vector<std::pair<Duration, int>> exits;
  std::vector<std::string> journal;
  std::vector<int> reached;  // per step: buffers a capture got to a tap
  int buffersAppended = 0;
  int buffersAfterEnd = 0;
  // Over every engine the session made.
  std::size_t engines = 0;
  std::size_t tapInstalls = 0;
  std::size_t tapRemovals = 0;
};

// The loop plays each step's platform part at its time and runs the queue
// after each, then waits long enough for any timer to come due.
Observation play(const Run& run);

}  // namespace voice_input::interleaving
