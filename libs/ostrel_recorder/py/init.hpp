#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace ostrel_recorder::py {

void init_ostrel_recorder(nanobind::module_ &m);

} // namespace ostrel_recorder::py
