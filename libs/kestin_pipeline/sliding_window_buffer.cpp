#include "kestin_pipeline/sliding_window_buffer.hpp"

namespace kestin_pipeline {

static_assert(kCentreSlot * 2 + 1 == kWindowLength, "the centre has as many slots before it as after it");

// A bad entry would make every neighbour look-up of both stages fail at run
// time; catch it when the table is compiled instead.
static_assert(
    [] {
      for (std::size_t i : kNeighborSlots)
        if (i >= kWindowLength || i == kCentreSlot) return false;
      return true;
    }(),
    "neighbour slots lie inside the window and exclude the centre");

ostrel_support::Error out_of_bounds_error() { return ostrel_support::Error("Out of bounds access"); }

} // namespace kestin_pipeline
