// Points, sizes and rectangles in the drawing model's user space (origin bottom-left, y up).
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

namespace plat {

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

  // Uses a quarter of the largest double so that the size and both edges stay finite. An infinite
  // origin would make IsNull true.
  static Rect Infinite() {
    const double big = std::numeric_limits<double>::max() / 4;
    return Rect(-big / 2, -big / 2, big, big);
  }
  // Marked by the infinite origin, which IsNull tests; the zero size alone would only make it
  // empty.
  static Rect Null() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  // Standardised edges, whatever the sign of the size.
  double MinX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
  // With a negative size the origin is the far edge: x 10 and width -4 span 6 to 10.
  double MaxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
  double MinY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
  double MaxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
  double MidX() const { return (MinX() + MaxX()) / 2; }
  double MidY() const { return (MinY() + MaxY()) / 2; }
  double Width() const { return std::fabs(size.width); }
  double Height() const { return std::fabs(size.height); }
  bool IsNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  bool IsEmpty() const { return IsNull() || size.width == 0 || size.height == 0; }
  bool IsInfinite() const { return size.width >= Infinite().size.width && size.height >= Infinite().size.height; }

  // Rectangles that only touch give a zero-sized result, not Null: spans 0..4 and 4..6 meet at x 4
  // with width 0. Callers that need an area must therefore test IsEmpty, which covers both cases.
  Rect Intersect(const Rect& o) const {
    if (IsNull() || o.IsNull()) return Null();
    const double x0 = std::max(MinX(), o.MinX()), x1 = std::min(MaxX(), o.MaxX());
    const double y0 = std::max(MinY(), o.MinY()), y1 = std::min(MaxY(), o.MaxY());
    if (x1 < x0 || y1 < y0) return Null();
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
};

// The largest rectangle of the image's proportions inside bounds, centred in it (enlarging
// allowed). Null for an empty image or bounds.
inline Rect AspectFitRect(Size image, const Rect& bounds) {
  // The negated comparisons also turn away NaN sides, and they keep the divisions below from
  // dividing by zero.
  if (!(image.width > 0) || !(image.height > 0) || bounds.IsEmpty()) return Rect::Null();
  // The tighter side sets the scale: 200x100 in 100x100 bounds gives min(0.5, 1) = 0.5, so 100x50
  // placed 25 above the lower edge.
  const double s = std::min(bounds.Width() / image.width, bounds.Height() / image.height);
  const double w = image.width * s, h = image.height * s;
  return Rect(bounds.MidX() - w / 2, bounds.MidY() - h / 2, w, h);
}

// Compares the stored fields, so two rectangles covering the same area with opposite size signs
// are unequal.
inline bool operator==(const Rect& a, const Rect& b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

}  // namespace plat
