/*
 * Builds and queries the simulated sensor's world. Objects come from two built-in layouts, an
 * empty scene, or a JSON document that read_object checks field by field. Scene::cast tests each
 * object against one beam from the origin, after shifting moving boxes by their displacement at
 * the given time. Both intersect overloads return the distance along the direction and a unit
 * normal facing the beam, or nothing for a miss or anything closer than kMinDistance. Fallible
 * steps return a Result, so a parse error reaches load naming the object index.
 */
#include "kestin_sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestin_sim {

using ostrel_support::fail;
using ostrel_support::failf;
using ostrel_support::Result;

namespace {

// Beams shorter than this hit the sensor's own window, not the scene.
constexpr double kMinDistance = 1e-3;

Vec3 normalized(Vec3 v) {
  const double n = std::sqrt(dot(v, v));
  return n > 0 ? v * (1.0 / n) : v;
}

// Solves dot(normal, t * dir) = offset for t. For the ground plane (normal 0,0,1, offset -1.6) and
// a beam 0.1 rad below horizontal, denom is about -0.0998 and t about 16.0 m. A beam parallel to
// the plane or a plane behind the sensor gives no hit; the negated test also rejects NaN.
std::optional<std::pair<double, Vec3>> intersect(const Plane &plane, Vec3 dir) {
  const double denom = dot(plane.normal, dir);
  if (std::abs(denom) < 1e-12) return std::nullopt;
  const double t = plane.offset / denom;
  if (!(t > kMinDistance)) return std::nullopt;
  Vec3 n = normalized(plane.normal);
  // The stored normal may point either way, so flip it to face back along the beam, as Hit::normal
  // expects.
  if (dot(n, dir) > 0) n = n * -1.0;
  return std::pair{t, n};
}

// Slab test from the origin; a beam that starts inside a box sees nothing
// of it (the sensor is never inside an object).
std::optional<std::pair<double, Vec3>> intersect(const Box &box, Vec3 dir) {
  // t_near and t_far are the latest entry and earliest exit over the slabs seen so far; near_axis
  // remembers which slab set t_near, because that is the face the beam enters.
  double t_near = -std::numeric_limits<double>::infinity();
  double t_far = std::numeric_limits<double>::infinity();
  int near_axis = -1;
  const double lo[3] = {box.min.x, box.min.y, box.min.z};
  const double hi[3] = {box.max.x, box.max.y, box.max.z};
  const double d[3] = {dir.x, dir.y, dir.z};
  for (int axis = 0; axis < 3; ++axis) {
    // A beam parallel to this slab never crosses its faces, so it can only hit if the origin
    // already lies between them on this axis.
    if (std::abs(d[axis]) < 1e-15) {
      if (0.0 < lo[axis] || 0.0 > hi[axis]) return std::nullopt;
      continue;
    }
    double t0 = lo[axis] / d[axis];
    double t1 = hi[axis] / d[axis];
    // A negative direction component makes the hi face the entry face.
    if (t0 > t1) std::swap(t0, t1);
    if (t0 > t_near) {
      t_near = t0;
      near_axis = axis;
    }
    t_far = std::min(t_far, t1);
    if (t_near > t_far) return std::nullopt;
  }
  // Trace: beam (1,0,0) against the back wall (x 40..40.5): the y and z slabs are parallel and
  // contain 0, the x slab gives 40 and 40.5, so t_near is 40 on axis 0 and the normal is (-1,0,0).
  // A zero direction leaves near_axis at -1 and misses.
  if (near_axis < 0 || !(t_near > kMinDistance)) return std::nullopt;
  Vec3 n{};
  const double sign = d[near_axis] > 0 ? -1.0 : 1.0;
  (near_axis == 0 ? n.x : near_axis == 1 ? n.y : n.z) = sign;
  return std::pair{t_near, n};
}

Box translated(const Box &box, Vec3 by) { return {box.min + by, box.max + by}; }

SceneObject plane(const std::string &name, Vec3 normal, double offset, double reflectivity) {
  return {.name = name, .shape = Plane{normal, offset}, .reflectivity = reflectivity};
}

SceneObject box(const std::string &name, Vec3 min, Vec3 max, double reflectivity) {
  return {.name = name, .shape = Box{min, max}, .reflectivity = reflectivity};
}

// Shared by both default scenes; every box stands on z = kGround and every reflectivity lies in
// (0, 1].
std::vector<SceneObject> static_yard() {
  constexpr double kGround = -1.6; // sensor 1.6 m above the ground
  return {
      plane("ground", {0, 0, 1}, kGround, 0.2),
      box("back wall", {40, -20, kGround}, {40.5, 20, 6}, 0.55),
      box("left wall", {0, 12, kGround}, {40, 12.5, 4}, 0.45),
      box("right wall", {0, -12.5, kGround}, {40, -12, 4}, 0.45),
      box("crate", {6, 1.5, kGround}, {7.2, 2.7, -0.6}, 0.8),
      box("low box", {9, -3, kGround}, {10, -2, -1.1}, 0.6),
      box("container", {12, -9, kGround}, {14.5, -6.5, 1.0}, 0.35),
      box("pillar", {25, 3, kGround}, {25.6, 3.6, 4.0}, 0.9),
      box("van", {30, 6, kGround}, {35, 8, 0.8}, 0.5),
  };
}

Result<Vec3> read_vec3(const nlohmann::json &value, std::string_view what) {
  if (!value.is_array() || value.size() != 3 || !value[0].is_number() || !value[1].is_number() ||
      !value[2].is_number()) {
    return failf("{} must be an array of three numbers", what);
  }
  return Vec3{value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

// Checks run in a fixed order and the first failure wins. A member of the wrong JSON type, such as
// a non-object "plane", throws instead of returning an error; from_json catches that.
Result<SceneObject> read_object(const nlohmann::json &value, std::size_t index) {
  if (!value.is_object()) return failf("object {} is not a JSON object", index);
  SceneObject object;
  object.name = value.value("name", fmt::format("object {}", index));
  for (const auto &[key, _] : value.items()) {
    if (key != "name" && key != "plane" && key != "box" && key != "reflectivity" && key != "velocity" &&
        key != "travel_s") {
      return failf("object {}: unknown key \"{}\"", index, key);
    }
  }
  // Both present or both absent compare equal, so one test covers both errors.
  if (value.contains("plane") == value.contains("box")) {
    return failf("object {}: exactly one of \"plane\" and \"box\" is required", index);
  }
  if (value.contains("plane")) {
    const auto &p = value["plane"];
    auto normal = read_vec3(p.value("normal", nlohmann::json()), "plane.normal");
    if (!normal) return std::unexpected(std::move(normal.error()).context(fmt::format("object {}", index)));
    if (dot(*normal, *normal) == 0) return failf("object {}: plane.normal is zero", index);
    if (!p.contains("offset") || !p["offset"].is_number())
      return failf("object {}: plane.offset missing", index);
    object.shape = Plane{*normal, p["offset"].get<double>()};
  } else {
    const auto &b = value["box"];
    auto min = read_vec3(b.value("min", nlohmann::json()), "box.min");
    auto max = read_vec3(b.value("max", nlohmann::json()), "box.max");
    if (!min) return std::unexpected(std::move(min.error()).context(fmt::format("object {}", index)));
    if (!max) return std::unexpected(std::move(max.error()).context(fmt::format("object {}", index)));
    // Negated so equal bounds and NaN fail too; a box without volume has no interior for the slab
    // test.
    if (!(min->x < max->x && min->y < max->y && min->z < max->z)) {
      return failf("object {}: box.min must be below box.max on every axis", index);
    }
    object.shape = Box{*min, *max};
  }
  if (value.contains("reflectivity")) {
    if (!value["reflectivity"].is_number()) return failf("object {}: reflectivity must be a number", index);
    object.reflectivity = value["reflectivity"].get<double>();
  }
  // Runs even without the key, so the default 0.5 passes while an explicit 0 or anything above 1
  // fails.
  if (!(object.reflectivity > 0 && object.reflectivity <= 1)) {
    return failf("object {}: reflectivity must be in (0, 1]", index);
  }
  if (value.contains("velocity")) {
    // cast only ever translates boxes.
    if (std::holds_alternative<Plane>(object.shape)) return failf("object {}: planes cannot move", index);
    auto velocity = read_vec3(value["velocity"], "velocity");
    if (!velocity)
      return std::unexpected(std::move(velocity.error()).context(fmt::format("object {}", index)));
    object.velocity = *velocity;
  }
  if (value.contains("travel_s")) {
    if (!value["travel_s"].is_number() || value["travel_s"].get<double>() < 0) {
      return failf("object {}: travel_s must be a number >= 0", index);
    }
    object.travel_s = value["travel_s"].get<double>();
  }
  return object;
}

} // namespace

Vec3 beam_direction(double azimuth_rad, double elevation_rad) {
  const double ce = std::cos(elevation_rad);
  return {ce * std::cos(azimuth_rad), ce * std::sin(azimuth_rad), std::sin(elevation_rad)};
}

Vec3 SceneObject::displacement(double t_s) const {
  if (!is_moving()) return {};
  if (travel_s <= 0) return velocity * t_s;
  // Triangle wave: out for travel_s, back for travel_s.
  const double phase = std::fmod(std::max(t_s, 0.0), 2 * travel_s);
  return velocity * (phase <= travel_s ? phase : 2 * travel_s - phase);
}

Vec3 SceneObject::velocity_at(double t_s) const {
  if (!is_moving() || travel_s <= 0) return velocity;
  const double phase = std::fmod(std::max(t_s, 0.0), 2 * travel_s);
  // At exactly phase == travel_s this already reports the return direction; at t 5 s the car gives
  // (1, -2.5, 0).
  return phase < travel_s ? velocity : velocity * -1.0;
}

Scene Scene::default_static() { return Scene(static_yard()); }

Scene Scene::default_scene() {
  auto objects = static_yard();
  SceneObject car = box("car", {14, -5, -1.6}, {18.5, -3.2, -0.1}, 0.5);
  car.velocity = {-1.0, 2.5, 0};
  car.travel_s = 4;
  objects.push_back(std::move(car));
  return Scene(std::move(objects));
}

bool Scene::has_moving_objects() const {
  return std::any_of(objects_.begin(), objects_.end(), [](const SceneObject &o) { return o.is_moving(); });
}

// Keeps the nearest hit within range; an equal distance does not replace an earlier hit, so ties
// go to the lower index.
std::optional<Hit> Scene::cast(Vec3 direction, double t_s, double max_range_m) const {
  std::optional<Hit> best;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const SceneObject &object = objects_[i];
    std::optional<std::pair<double, Vec3>> hit;
    if (const auto *p = std::get_if<Plane>(&object.shape)) {
      hit = intersect(*p, direction);
    } else {
      const Box &b = std::get<Box>(object.shape);
      hit = object.is_moving() ? intersect(translated(b, object.displacement(t_s)), direction)
                               : intersect(b, direction);
    }
    if (!hit || hit->first > max_range_m) continue;
    if (best && hit->first >= best->distance) continue;
    best = Hit{.distance = hit->first,
               .object = i,
               .normal = hit->second,
               .velocity = object.velocity_at(t_s),
               .reflectivity = object.reflectivity};
  }
  return best;
}

// Errors from read_object are passed on unchanged, since they already name the object.
Result<Scene> Scene::from_json(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    return failf("scene is not valid JSON: {}", e.what());
  }
  if (!document.is_object() || !document.contains("objects") || !document["objects"].is_array()) {
    return fail("scene must be a JSON object with an \"objects\" array");
  }
  std::vector<SceneObject> objects;
  try {
    for (std::size_t i = 0; i < document["objects"].size(); ++i) {
      auto object = read_object(document["objects"][i], i);
      if (!object) return std::unexpected(std::move(object.error()));
      objects.push_back(std::move(*object));
    }
  } catch (const nlohmann::json::exception &e) {
    // A member of the wrong type ("name": 3) surfaces as a type error.
    return failf("scene: {}", e.what());
  }
  return Scene(std::move(objects));
}

// Reserved names are matched before the filesystem is touched; only file errors gain the file name
// as context.
Result<Scene> Scene::load(std::string_view name_or_path) {
  if (name_or_path == "default") return default_scene();
  if (name_or_path == "static") return default_static();
  if (name_or_path == "empty") return empty();
  const std::filesystem::path path(name_or_path);
  std::ifstream file(path);
  if (!file) return failf("cannot open scene file \"{}\"", path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return ostrel_support::with_context(from_json(text.str()), fmt::format("scene file \"{}\"", path.string()));
}

} // namespace kestin_sim
