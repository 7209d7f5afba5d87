#pragma once
// Registers this library's Python classes and functions in the module.

#include <nanobind/nanobind.h>

namespace kestin_interface_contract::py {

void init_kestin_interface_contract(nanobind::module_ &m);

} // namespace kestin_interface_contract::py
