// The JSON configuration readers on arbitrary text: every document is read
// into a configuration or refused with an error naming what was wrong.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestin_dsp/dsp_config.hpp"
#include "kestin_pipeline/frame_assembler.hpp"
#include "kestin_pipeline/spatial_outlier_filter.hpp"
#include "kestin_receiver/kestin_receiver.hpp"
#include "kestin_sim/scene.hpp"
#include "ostrel_support/json_config.hpp"

namespace {

template <class Config>
void read_as(const ostrel_support::Json &document) {
  Config config;
  if (!read_json(document, config, "config")) return;
  if constexpr (requires { config.validate(); }) (void)config.validate();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto scene = kestin_sim::Scene::from_json(text)) (void)scene;
  auto document = ostrel_support::parse_json(text);
  if (!document) return 0;
  read_as<kestin_receiver::ReceiverConfig>(*document);
  read_as<kestin_dsp::DspConfig>(*document);
  read_as<kestin_pipeline::FrameAssemblerConfig>(*document);
  read_as<kestin_pipeline::SpatialOutlierConfig>(*document);
  return 0;
}
