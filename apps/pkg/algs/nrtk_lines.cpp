/*
 * Turns station cells into a list of unique baseline names in two passes. The first triangulates
 * the normal stations under the side limit and adds three names per triangle. The second
 * triangulates normal and auxiliary stations together and adds only short enough pairs with an
 * auxiliary end. Both passes feed one LineSet, and triangle corners are indices into the cell
 * list, so cells and stations must stay in the same order.
 */
#include "apps/pkg/algs/nrtk_lines.h"

#include <algorithm>
#include <unordered_set>

#include "apps/pkg/s2cellutils/delaunay.h"

namespace algs {

namespace {

// The list being built: names in the order found, each once.
class LineSet {
 public:
  void Add(const std::string& a, const std::string& b) {
    std::string name = BaselineName(a, b);
    if (seen_.insert(name).second) lines_.push_back(std::move(name));
  }
  // Empties the list but not the set of seen names, so this is the last call on a LineSet.
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> lines_;
};

}  // namespace

std::string BaselineName(const std::string& a, const std::string& b) {
  // Either argument order gives the same name, which lets LineSet drop a side shared by two
  // triangles: ("a1", "B1") and ("B1", "a1") both give "B1-a1".
  return a < b ? a + "-" + b : b + "-" + a;
}

NrtkLinesResult BuildNrtkLines(const std::vector<NrtkStation>& normal,
                               const std::vector<NrtkStation>& auxiliary, double aux_max_dis_m) {
  NrtkLinesResult out;
  if (normal.size() < 3) return out;

  std::vector<s2cellutils::CellID> cells;
  cells.reserve(normal.size() + auxiliary.size());
  for (const NrtkStation& s : normal) cells.push_back(s.cell);
  s2cellutils::TriangleResult tri = s2cellutils::S2CellUnion2Delaunay(cells, kNrtkMaxSideM);
  if (tri.err) {
    out.err = tri.err;
    return out;
  }
  LineSet set;
  const auto& idx = tri.indices;
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    const std::string& i = normal[static_cast<size_t>(idx[t])].id;
    const std::string& j = normal[static_cast<size_t>(idx[t + 1])].id;
    const std::string& k = normal[static_cast<size_t>(idx[t + 2])].id;
    set.Add(i, j);
    set.Add(i, k);
    set.Add(j, k);
  }

  // A NaN limit fails this comparison too, so it skips the pass as 0 does.
  if (!auxiliary.empty() && aux_max_dis_m > 0) {
    std::vector<const NrtkStation*> all;
    all.reserve(normal.size() + auxiliary.size());
    for (const NrtkStation& s : normal) all.push_back(&s);
    for (const NrtkStation& s : auxiliary) {
      all.push_back(&s);
      cells.push_back(s.cell);
    }
    s2cellutils::TriangleResult full = s2cellutils::S2CellUnion2Delaunay(cells, 0);
    if (full.err) {
      out.err = full.err;
      out.auxiliary_step = true;
      out.lines = set.Take();
      return out;
    }
    const size_t first_aux = normal.size();
    auto join = [&](int32_t a, int32_t b) {
      size_t ia = static_cast<size_t>(a), ib = static_cast<size_t>(b);
      // The first pass already settled these pairs under its side limit; adding them from this
      // triangulation could bring back a side it had dropped.
      if (ia < first_aux && ib < first_aux) return;  // two normal stations
      if (s2cellutils::DistanceCellID(cells[ia], cells[ib]) <= aux_max_dis_m) {
        set.Add(all[ia]->id, all[ib]->id);
      }
    };
    const auto& fi = full.indices;
    for (size_t t = 0; t + 2 < fi.size(); t += 3) {
      join(fi[t], fi[t + 1]);
      join(fi[t], fi[t + 2]);
      join(fi[t + 1], fi[t + 2]);
    }
  }
  out.lines = set.Take();
  // Upper case sorts before lower case in byte order, so "B-X" comes before "B-a".
  std::sort(out.lines.begin(), out.lines.end());
  return out;
}

}  // namespace algs
