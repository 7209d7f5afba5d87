#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace ostrel_playback_base::py {

void init_ostrel_playback(nanobind::module_ &m);

} // namespace ostrel_playback_base::py
