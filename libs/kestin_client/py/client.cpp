// The client's Python classes.
#include "kestin_client/kestin_config.hpp"
#include "kestin_client/py/init.hpp"
#include "kestin_interface_contract/py/init.hpp"
#include "ostrel_api/binding.hpp"

namespace kestin_client::py {

void init_kestin_client(nanobind::module_ &m) {
  kestin_interface_contract::py::init_kestin_interface_contract(m);
  static const ostrel_api::EnumSpec<StreamTransport> transport{
      "StreamTransport",
      "Where the sensor pushes its stream: Unicast (default) back to this client, or Multicast "
      "to the configured group.",
      {{"Unicast", StreamTransport::Unicast}, {"Multicast", StreamTransport::Multicast}}};
  ostrel_api::bind_enum(m, transport);
}

} // namespace kestin_client::py
