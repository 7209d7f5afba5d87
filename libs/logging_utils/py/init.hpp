#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace logging_utils::py {

void init_logging_utils(nanobind::module_ &m);

} // namespace logging_utils::py
