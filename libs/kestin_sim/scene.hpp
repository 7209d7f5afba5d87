#pragma once
// The world the simulated sensor looks at: infinite planes and axis-aligned
// boxes, each with a reflectivity, and boxes that may move.
//
// Coordinates are metres in the sensor frame: x forward, y left, z up, the
// optical centre at the origin. Azimuth is measured counter-clockwise from +x
// in the horizontal plane, elevation upwards from it.
//
// A moving box travels back and forth along its velocity vector: for
// `travel_s` seconds with +velocity, then as long with -velocity, and so on,
// so that a long run keeps it in view. A travel time of 0 moves it forever.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_support/error.hpp"

namespace kestin_sim {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;

  friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr bool operator==(const Vec3 &, const Vec3 &) = default;
};

[[nodiscard]] constexpr double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Unit vector of a beam leaving the sensor at this azimuth and elevation.
[[nodiscard]] Vec3 beam_direction(double azimuth_rad, double elevation_rad);

// The points p with dot(normal, p) = offset; `normal` need not be unit length.
struct Plane {
  Vec3 normal{0, 0, 1};
  double offset = 0;
};

struct Box {
  Vec3 min;
  Vec3 max;
};

struct SceneObject {
  std::string name;
  std::variant<Plane, Box> shape;
  double reflectivity = 0.5; // 0..1, Lambertian
  Vec3 velocity{};           // boxes only; planes never move
  double travel_s = 0;       // half period of the back-and-forth motion; 0 = forever one way

  [[nodiscard]] bool is_moving() const { return velocity != Vec3{}; }
  // Displacement from the starting position and the velocity at time t.
  [[nodiscard]] Vec3 displacement(double t_s) const;
  [[nodiscard]] Vec3 velocity_at(double t_s) const;
};

struct Hit {
  double distance = 0; // metres along the beam
  std::size_t object = 0;
  Vec3 normal;   // unit, facing the beam
  Vec3 velocity; // of the surface hit
  double reflectivity = 0;
};

class Scene {
public:
  Scene() = default;
  explicit Scene(std::vector<SceneObject> objects) : objects_(std::move(objects)) {}

  // A yard: ground, walls left, right and ahead, boxes at several ranges and
  // a car crossing diagonally towards the sensor.
  [[nodiscard]] static Scene default_scene();
  // The same without the car.
  [[nodiscard]] static Scene default_static();
  // Nothing at all: every beam goes to the sky.
  [[nodiscard]] static Scene empty() { return Scene{}; }

  // "default", "static", "empty", or the path of a JSON scene file:
  //   {"objects": [
  //     {"name": "ground", "plane": {"normal": [0, 0, 1], "offset": -1.6}, "reflectivity": 0.2},
  //     {"name": "car", "box": {"min": [14, -5, -1.6], "max": [18.5, -3.2, -0.1]},
  //      "reflectivity": 0.5, "velocity": [-1, 2.5, 0], "travel_s": 4}]}
  [[nodiscard]] static ostrel_support::Result<Scene> load(std::string_view name_or_path);
  [[nodiscard]] static ostrel_support::Result<Scene> from_json(std::string_view text);

  // The nearest surface along the beam from the origin at time t, if any
  // lies within max_range_m.
  [[nodiscard]] std::optional<Hit> cast(Vec3 direction, double t_s, double max_range_m) const;

  [[nodiscard]] const std::vector<SceneObject> &objects() const { return objects_; }
  [[nodiscard]] bool has_moving_objects() const;

private:
  std::vector<SceneObject> objects_;
};

} // namespace kestin_sim
