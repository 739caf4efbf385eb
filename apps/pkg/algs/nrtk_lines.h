// The NRTK baseline network of a set of stations: the Delaunay triangles of
// the normal stations whose sides are all shorter than 300 km give their
// three baselines; auxiliary stations are then joined to their Delaunay
// neighbours (normal or auxiliary) no farther than a limit. A baseline is
// named by its two station identifiers joined by "-", the byte-wise smaller
// on the left ("A12-B07"), once each.
//
//   algs::NrtkLinesResult r = algs::BuildNrtkLines(normal, aux, 140000);
//   if (r.err) Warn(r.auxiliary_step ? kAuxWarn : kWarn, r.err);  // answer empty
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/pkg/s2cellutils/s2cells.h"
#include "rt/error.h"
#include "rt/object.h"

namespace algs {

// Longest side of a triangle of normal stations, metres (kept when shorter).
inline constexpr double kNrtkMaxSideM = 300000;

struct NrtkStation {
  std::string id;
  s2cellutils::CellID cell = 0;
};

struct NrtkLinesResult {
  // On success the baseline names in ascending byte order. When the
  // auxiliary triangulation failed, the normal baselines in the order they
  // were found (what the cache keeps); the answer is then empty.
  std::vector<std::string> lines;
  rt::Error err;                // a triangulation's failure
  bool auxiliary_step = false;  // the failure was the auxiliary triangulation's
};

// The baseline name of two stations.
std::string BaselineName(const std::string& a, const std::string& b);

// The network of the stations, each group in the caller's order (of two
// stations in one cell, the earlier is the triangle corner). Fewer than three
// normal stations: no baselines, no error. Auxiliary stations are joined only
// when `aux_max_dis_m` is greater than 0 (a pair at exactly the limit is
// joined).
NrtkLinesResult BuildNrtkLines(const std::vector<NrtkStation>& normal,
                               const std::vector<NrtkStation>& auxiliary, double aux_max_dis_m);

// The baseline list as the cache holds it and callers share it.
using NrtkLineList = std::shared_ptr<const std::vector<std::string>>;

// The list inside an rt::Any (the cache's value).
class NrtkLinesValue : public rt::Object {
 public:
  explicit NrtkLinesValue(NrtkLineList l) : lines(std::move(l)) {}
  std::string TypeName() const override { return "*algs.NrtkLines"; }
  const NrtkLineList lines;
};

}  // namespace algs
