// The small math values that cross the Python boundary as sequences of numbers.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename T, size_t N>
struct VellVec {
  T v[N] = {};
  static constexpr size_t kCount = N;
  T& operator[](size_t i) { return v[i]; }
  const T& operator[](size_t i) const { return v[i]; }
};

struct Vector2 : VellVec<float, 2> {};
struct Vector3 : VellVec<float, 3> {};
struct Vector4 : VellVec<float, 4> {};
struct Color : VellVec<float, 4> {};
struct Quaternion : VellVec<float, 4> {};
struct Vector2d : VellVec<double, 2> {};
struct Vector3d : VellVec<double, 3> {};
struct Vector4d : VellVec<double, 4> {};
struct Vector3i : VellVec<int32_t, 3> {};
// Row after row, 4 x 4.
struct Matrix : VellVec<float, 16> {};
