#pragma once
// The plane-sweep engine behind both clippers. One engine, two comparison
// policies:
//   Exact: points are equal when both coordinates are equal; every
//     geometric test compares with 0.
//   Tolerant: numbers are near-equal when |a-b| / |a+b| < 1e-9, points
//     coincide when equal or near-equal in both coordinates, the below test
//     needs more than two units in the last place, segments are parallel
//     below a factor of 1e-7.
// Orders are strict: where the geometric tests leave two events or two
// sweep-line entries tied, the operand (subject first) and then the order of
// creation decide, so a run is deterministic.
//
// The engine does not take the shortcuts for empty operands or disjoint
// boxes; callers do, as their results differ.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "polyclip/polyclip.h"

namespace tovra::polyclip::engine {

enum class Policy { Exact, Tolerant };

struct Options {
  Policy policy = Policy::Exact;
  // Cancel edges given an even number of times within one operand (exact
  // clipper). Otherwise every edge is queued as given.
  bool edgeGraph = true;
  // The subject's contours are lines: its closing edges do not belong to the
  // line, and result edges come back as pieces of the line's segments
  // instead of rings.
  bool lineSubject = false;
  // Give up after more than this many events (-1: 4n²+n for n edges).
  int64_t maxEvents = -1;
  // Give up when this time has passed (checked before each event).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A piece of segment k of a line subject (k counts the segments of all the
// subject's contours in order, closing edges excluded), from a to b.
struct Piece {
  int32_t seg = 0;
  Point a, b;
};

enum class Stop { None, Guard, Deadline, OpenChain, Restart };

struct Output {
  Stop stop = Stop::None;
  std::vector<Contour> closed;  // result rings, in closing order
  std::vector<Piece> pieces;    // lineSubject only
};

// Runs the sweep of subject op clipping. With Stop::Guard or
// Stop::Deadline nothing else of the output is meaningful; Stop::OpenChain
// means result edges did not join into rings.
Output Run(const Polygon& subject, const Polygon& clipping, Op op, const Options& options);

// The segment intersection under a policy.
intersection FindIntersection(const segment& s0, const segment& s1, Policy policy);

}  // namespace tovra::polyclip::engine
