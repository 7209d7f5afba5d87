// Scenes: beams against planes and boxes, moving boxes, and scene files.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestin_sim/scene.hpp"

namespace kestin_sim {
namespace {

TEST(Scene, ABeamStopsAtTheNearestSurfaceFacingIt) {
  // Objects are indexed in array order: ground 0, wall 1, post 2. The ground case expects 2 / sin
  // 30° = 4 m, so the plane lies 2 m below the beam origin.
  auto scene = Scene::from_json(R"({"objects": [
      {"name": "ground", "plane": {"normal": [0, 0, 1], "offset": -2}, "reflectivity": 0.3},
      {"name": "wall", "box": {"min": [10, -5, -2], "max": [11, -1, 3]}, "reflectivity": 0.6},
      {"name": "post", "box": {"min": [4, -3.1, -2], "max": [4.2, -2.9, 1]}}]})");
  ASSERT_TRUE(scene) << scene.error().chain();

  struct Case {
    double azimuth_deg, elevation_deg;
    std::optional<double> distance;
    std::size_t object;
  };
  const double deg = std::numbers::pi / 180;
  // A level beam at -15° meets the wall's near face x = 10 after 10 / cos 15° ≈ 10.35 m. Its
  // lateral offset there, about 2.68 m, lies inside the wall's y span.
  const double to_wall = 10.0 / std::cos(15 * deg);
  // At -5° the wall is hit about 0.9 m below the origin, while the ground is only reached after
  // about 23 m. The post case aims along atan2(-3, 4) and meets x = 4 at y = -3 after 5 m. At 40°
  // the beam passes the wall face about 8.7 m up, above its top. object is unused when no hit is
  // expected.
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, 0},                   // between the objects, level: nothing
      {0, -30, 2.0 / std::sin(30 * deg), 0},     // the ground
      {-15, 0, to_wall, 1},                      // the wall's face
      {-15, -5, to_wall / std::cos(5 * deg), 1}, // still the wall, before the ground
      {std::atan2(-3, 4) / deg, 0, 4.0 / std::cos(std::atan2(3, 4)), 2}, // the post
      {-15, 40, std::nullopt, 0},                                        // over everything
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth_deg << " / " << c.elevation_deg);
    const auto hit = scene->cast(beam_direction(c.azimuth_deg * deg, c.elevation_deg * deg), 0, 100);
    ASSERT_EQ(hit.has_value(), c.distance.has_value());
    if (!hit) continue;
    EXPECT_NEAR(hit->distance, *c.distance, 1e-9);
    EXPECT_EQ(hit->object, c.object);
    // Nothing in this scene moves, so every hit reports zero velocity.
    EXPECT_EQ(hit->velocity, Vec3{});
  }
  // The ground is 4 m away along this beam, beyond the 3 m limit.
  EXPECT_FALSE(scene->cast(beam_direction(0, -30 * deg), 0, 3.0)) << "beyond the range limit";
}

TEST(Scene, AMovingBoxGoesBackAndForthAtItsVelocity) {
  SceneObject car{
      .name = "car", .shape = Box{{10, -1, -1}, {12, 1, 1}}, .velocity = {0, 2, 0}, .travel_s = 3};
  EXPECT_EQ(car.displacement(1.5), (Vec3{0, 3, 0}));
  EXPECT_EQ(car.displacement(4.5), (Vec3{0, 3, 0})) << "on the way back";
  EXPECT_EQ(car.velocity_at(1.0), (Vec3{0, 2, 0}));
  EXPECT_EQ(car.velocity_at(4.0), (Vec3{0, -2, 0}));

  const Scene scene({car});
  const Vec3 ahead{1, 0, 0};
  // At t = 0 the box spans y from -1 to 1, across a beam along x.
  ASSERT_TRUE(scene.cast(ahead, 0, 100));
  EXPECT_EQ(scene.cast(ahead, 0, 100)->velocity, (Vec3{0, 2, 0}));
  EXPECT_FALSE(scene.cast(ahead, 1.5, 100)) << "moved 3 m to the left, out of the beam";
}

TEST(Scene, FilesThatDoNotDescribeAValidSceneAreRefusedWithTheReason) {
  // Each text must be refused, and its error chain must contain the paired substring.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not valid JSON"},
      {R"({"things": []})", "\"objects\" array"},
      {R"({"objects": [{"box": {"min": [1, 1, 1], "max": [0, 2, 2]}}]})", "below box.max"},
      {R"({"objects": [{"plane": {"normal": [0, 0, 0], "offset": 1}}]})", "normal is zero"},
      {R"({"objects": [{"plane": {"normal": [0, 0, 1], "offset": 1}, "velocity": [1, 0, 0]}]})",
       "cannot move"},
      {R"({"objects": [{"box": {"min": [0, 0, 0], "max": [1, 1, 1]}, "reflectivity": 1.5}]})",
       "reflectivity"},
      {R"({"objects": [{"box": {"min": [0, 0, 0], "max": [1, 1, 1]}, "colour": "red"}]})", "unknown key"},
      {R"({"objects": [{"name": 3, "box": {"min": [0, 0, 0], "max": [1, 1, 1]}}]})", "scene:"},
  };
  for (const auto &[text, reason] : cases) {
    const auto scene = Scene::from_json(text);
    ASSERT_FALSE(scene) << text;
    EXPECT_NE(scene.error().chain().find(reason), std::string::npos) << scene.error().chain();
  }
  EXPECT_FALSE(Scene::load("/nonexistent/scene.json"));
  // "default" is accepted as a scene name, not read as a path.
  EXPECT_TRUE(Scene::load("default"));
}

} // namespace
} // namespace kestin_sim
