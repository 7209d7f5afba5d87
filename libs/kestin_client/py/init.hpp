#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace kestin_client::py {

void init_kestin_client(nanobind::module_ &m);

} // namespace kestin_client::py
