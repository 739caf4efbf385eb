// S2 cells as plain 64-bit identifiers: the cell of a latitude/longitude at a
// level, parents, centres, vertices, distances, normalised unions and
// fixed-level coverings. This package is the only one that talks to the S2
// library; everything above it passes cell identifiers and degrees.
//
// No S2 call here ever sees an invalid cell (0 among them) or a coordinate
// that is not finite: a non-finite coordinate gives cell 0, and every
// function that takes a cell answers its "nothing" for an invalid one
// (documented per function), so bad input never reaches S2's own checks.
//
//   s2cellutils::CellID c = s2cellutils::CellIDFromLatLng(39.9, 116.4, 16);
//   double m = s2cellutils::DistanceCellID(c, other);   // metres on 6378137 m
//
// Thread safety: pure functions of their arguments, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace s2cellutils {

// A 64-bit S2 cell identifier; 0 is never a cell.
using CellID = uint64_t;

// Radius of the sphere on which cell distances are measured, metres.
inline constexpr double kEarthRadiusM = 6378137.0;

// The finest cell level.
inline constexpr int kMaxLevel = 30;

// Latitude and longitude in degrees.
struct LatLng {
  double lat = 0;
  double lng = 0;
};

// True when `id` names an S2 cell.
bool IsValidCell(CellID id);

// The level (0 to 30) of a cell, -1 for an invalid identifier.
int CellLevel(CellID id);

// The cell of `level` (0 to 30) that contains the point; 0 when a coordinate
// is not finite or the level is out of range.
CellID CellIDFromLatLng(double lat_deg, double lng_deg, int level);

// The ancestor of the cell at `level`; 0 for an invalid cell or a level
// outside 0 to the cell's own level.
CellID CellParent(CellID id, int level);

// The centre of the cell; none for an invalid cell.
std::optional<LatLng> CellCenter(CellID id);

// The four vertices of the cell in S2's order (counter-clockwise from the
// lower left of its face square); none for an invalid cell.
std::optional<std::array<LatLng, 4>> CellVertices(CellID id);

// The angle between the centres of two cells times kEarthRadiusM; +infinity
// when either cell is invalid (no limit counts it as near).
double DistanceCellID(CellID a, CellID b);

// The cells as a normalised S2 cell union: invalid identifiers dropped,
// sorted, duplicates and cells inside others dropped, and every four
// siblings replaced by their parent (repeatedly).
std::vector<CellID> NormalizeCells(std::vector<CellID> cells);

}  // namespace s2cellutils
