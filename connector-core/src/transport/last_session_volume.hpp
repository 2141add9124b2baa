#pragma once
// What a volume command tells the record of the zone the user last played on.
//
// Thread contract: called on the thread running the volume command, never with the state lock
// held; must not block (the record is written elsewhere).

#include <cstdint>

namespace corvane::transport {

class LastSessionVolume {
 public:
  virtual ~LastSessionVolume() = default;

  // Queues the volume last set into the record and returns at once.
  virtual void note_volume(std::uint8_t volume) = 0;
};

}  // namespace corvane::transport
