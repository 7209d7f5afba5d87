#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace kestin_peaks::py {

void init_kestin_peaks(nanobind::module_ &m);

} // namespace kestin_peaks::py
