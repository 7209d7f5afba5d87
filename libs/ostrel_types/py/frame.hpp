#pragma once
// The Python face of a frame, shared by every class that hands frames out
// or takes them in (playback, recorder, client, test frames).

#include <memory>
#include <utility>

#include "ostrel_types/frame.hpp"

namespace ostrel_types::py {

// Frames are immutable and reference counted, so the Python object shares
// the library's frame instead of copying its points.
struct PyFrame {
  FramePtr frame;
};

inline PyFrame wrap(OstrelFrame frame) {
  return PyFrame{std::make_shared<const OstrelFrame>(std::move(frame))};
}

} // namespace ostrel_types::py
