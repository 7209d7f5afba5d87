#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace frame_utils::py {

void init_frame_utils(nanobind::module_ &m);

} // namespace frame_utils::py
