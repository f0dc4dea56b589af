// The default window icon (also the tray icon): 32 x 32 RGBA, drawn at compile time. A violet
// rounded square with a white "play" triangle; the corners are transparent.
#include <array>
#include <cstdint>

namespace qv {

namespace {

constexpr int kSize = 32;

constexpr bool inside_rounded_square(double x, double y) {
  constexpr double lo = 1.0, hi = 31.0, r = 7.0;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

constexpr bool inside_triangle(double x, double y) {
  // Apex at (23.5, 16), base from (12, 8.5) to (12, 23.5).
  if (x < 12.0 || x > 23.5) return false;
  const double half = (23.5 - x) * 7.5 / 11.5;
  const double dy = y - 16.0;
  return dy >= -half && dy <= half;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int row = 0; row < kSize; ++row) {
    for (int col = 0; col < kSize; ++col) {
      const double x = col + 0.5, y = row + 0.5;
      std::uint8_t* p = &px[static_cast<std::size_t>((row * kSize + col) * 4)];
      if (!inside_rounded_square(x, y)) continue;  // transparent
      if (inside_triangle(x, y)) {
        p[0] = p[1] = p[2] = p[3] = 255;
        continue;
      }
      // Vertical gradient from #7C4DFF to #4F46E5.
      p[0] = static_cast<std::uint8_t>(0x7C + (0x4F - 0x7C) * row / (kSize - 1));
      p[1] = static_cast<std::uint8_t>(0x4D + (0x46 - 0x4D) * row / (kSize - 1));
      p[2] = static_cast<std::uint8_t>(0xFF + (0xE5 - 0xFF) * row / (kSize - 1));
      p[3] = 255;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> kIcon = draw();
static_assert(kIcon.size() == 4096);

}  // namespace

std::array<std::uint8_t, 32 * 32 * 4> default_icon_rgba() { return kIcon; }

}  // namespace qv
