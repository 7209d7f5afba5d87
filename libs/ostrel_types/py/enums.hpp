#pragma once
// The enumeration classes of this library, for the classes of other
// libraries that take or return them.

#include "ostrel_api/binding.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "ostrel_types/time_sync.hpp"

namespace ostrel_types::py {

using PySdlStatus = ostrel_api::PyEnum<SdlStatus>;
using PySyncQuality = ostrel_api::PyEnum<SyncQuality>;
using PyProductId = ostrel_api::PyEnum<ProductId>;

} // namespace ostrel_types::py
