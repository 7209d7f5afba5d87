#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace ostrel_types::py {

void init_ostrel_types(nanobind::module_ &m);

} // namespace ostrel_types::py
