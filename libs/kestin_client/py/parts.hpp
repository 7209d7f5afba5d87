#pragma once
// The pieces init_kestin_client() registers, one per source file.

#include <nanobind/nanobind.h>

namespace kestin_client::py {

void bind_config(nanobind::module_ &m);
void bind_client(nanobind::module_ &m);

} // namespace kestin_client::py
