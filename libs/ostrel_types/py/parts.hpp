#pragma once
// The pieces init_ostrel_types() registers, one file each.

#include <nanobind/nanobind.h>

namespace ostrel_types::py {

void bind_frame(nanobind::module_ &m);
void bind_sdl_command(nanobind::module_ &m);
void bind_sensor_state(nanobind::module_ &m);
void bind_enums(nanobind::module_ &m);

} // namespace ostrel_types::py
