#include "goutils/gis/polygon.h"

#include <algorithm>
#include <string>

#include "rt/num.h"
#include "rt/proc.h"

namespace gis {
namespace {

constexpr std::string_view kTrimSet = " \r\n\t";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kTrimSet);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kTrimSet);
  return s.substr(first, last - first + 1);
}

// The float the text holds: 0 for a text that is not a number, an infinity
// of its sign for a number beyond the range (both from the parser's value).
double ReadFloat(std::string_view s) { return rt::ParseFloat(s, 64).value; }

// The lattice of random draws: 10000 steps over each side of the box, the
// far edge (step 10000) never drawn, so 9999 choices per axis.
constexpr int64_t kRandSteps = 10000;
constexpr int kRandTries = 1000;

}  // namespace

bool Polygon::ParseSimpleWKT_XY(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  if (pieces.size() < 3) return false;

  xlist.clear();
  ylist.clear();
  xlist.reserve(pieces.size());
  ylist.reserve(pieces.size());
  for (std::string_view raw : pieces) {
    const std::string_view piece = Trim(raw);
    if (piece.empty()) continue;
    const size_t blank = piece.find(' ');
    if (blank == std::string_view::npos) continue;  // a lone number: no vertex
    xlist.push_back(ReadFloat(Trim(piece.substr(0, blank))));
    ylist.push_back(ReadFloat(Trim(piece.substr(blank + 1))));
  }
  return xlist.size() > 2;
}

bool Polygon::IsValid() const { return xlist.size() >= 3 && xlist.size() == ylist.size(); }

bool Polygon::Contain(double x, double y) const {
  if (!IsValid()) return false;
  bool inside = false;
  const size_t n = xlist.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    if ((ylist[i] > y) != (ylist[j] > y)) {
      const double cross =
          (xlist[j] - xlist[i]) * (y - ylist[i]) / (ylist[j] - ylist[i]) + xlist[i];
      if (x < cross) inside = !inside;
    }
  }
  return inside;
}

void Polygon::SearchBoundRect() {
  if (xlist.empty()) return;
  double min_x = xlist[0], max_x = xlist[0];
  for (double x : xlist) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
  }
  // The y bounds cover the same indices as the x values; an index without a
  // y value (lists of unequal length) is left out.
  const size_t ny = std::min(xlist.size(), ylist.size());
  double min_y = ny > 0 ? ylist[0] : 0, max_y = min_y;
  for (size_t i = 0; i < ny; ++i) {
    min_y = std::min(min_y, ylist[i]);
    max_y = std::max(max_y, ylist[i]);
  }
  leftTopX = min_x;
  leftTopY = max_y;
  rightBottomX = max_x;
  rightBottomY = min_y;
}

Point Polygon::Rand() const {
  if (leftTopX == 0 && leftTopY == 0 && rightBottomX == 0 && rightBottomY == 0) return {};
  const double width = rightBottomX - leftTopX;
  const double height = rightBottomY - leftTopY;
  for (int i = 0; i < kRandTries; ++i) {
    const double u = static_cast<double>(rt::RandomInt(kRandSteps - 1));
    const double w = static_cast<double>(rt::RandomInt(kRandSteps - 1));
    const double x = leftTopX + u / kRandSteps * width;
    const double y = leftTopY + w / kRandSteps * height;
    if (Contain(x, y)) return {x, y};
  }
  return {};
}

void Polygon::Range(double start_x, double start_y, double step_x, double step_y,
                    const std::function<bool(double x, double y)>& visit) const {
  // Written so that NaN steps are refused as well.
  if (!(step_x > 0) || !(step_y > 0)) return;
  double x = start_x == 0 ? leftTopX : start_x;
  double y = start_y == 0 ? leftTopY : start_y;
  while (y > rightBottomY) {
    while (x < rightBottomX) {
      if (Contain(x, y) && !visit(x, y)) return;
      const double next_x = x + step_x;
      if (next_x == x) break;  // the step is lost in the coordinate's precision
      x = next_x;
    }
    const double next_y = y - step_y;
    if (next_y == y) return;
    y = next_y;
    x = leftTopX;
  }
}

}  // namespace gis
