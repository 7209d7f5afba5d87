// The register enumerations of the sensor protocol as Python classes.
#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_interface_contract/py/init.hpp"
#include "ostrel_api/binding.hpp"

namespace kestin_interface_contract::py {

namespace {

// Builds one (name, value) pair for each integer from 0 through last inclusive, so E's values must
// run without gaps from 0. For example, variants<SdlRampLength>(2) yields three members.
template <class E>
std::vector<std::pair<std::string, E>> variants(int last) {
  std::vector<std::pair<std::string, E>> out;
  for (int v = 0; v <= last; ++v) out.emplace_back(std::string(name(static_cast<E>(v))), static_cast<E>(v));
  return out;
}

} // namespace

// The specs are function-local statics, built once on the first call and kept for the life of the
// program.
void init_kestin_interface_contract(nanobind::module_ &m) {
  static const ostrel_api::EnumSpec<SdlRampLength> ramp_length{
      "SdlRampLength", "Length of one laser ramp. Compares with == and != against members and integers only.",
      variants<SdlRampLength>(2)};
  static const ostrel_api::EnumSpec<SdlState> state{
      "SdlState",
      "A sensor state, requested or reported. Compares with == and != against members and integers "
      "only.",
      variants<SdlState>(15)};
  static const ostrel_api::EnumSpec<DspFrameStartToggle> toggle{
      "DspFrameStartToggle", "Mirror direction at the start of a frame: CW or CCW.",
      variants<DspFrameStartToggle>(1)};
  ostrel_api::bind_enum(m, ramp_length);
  ostrel_api::bind_enum(m, state);
  // Reached through DspHeaderState.frame_start_toggle only: the class stays
  // registered, but out of the module's namespace.
  ostrel_api::bind_enum(m, toggle);
  // Deleting the module attribute after binding removes the name from the module, while the bound
  // class itself stays in place.
  nanobind::delattr(m, "DspFrameStartToggle");
}

} // namespace kestin_interface_contract::py
