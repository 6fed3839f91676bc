// The multiplicity test: how many roots an entry of the known list stands for.
//
// At a multiple root the Newton matrix J is singular, so an entry found with
// sigma_min(J) / sigma_max(J) below singular_newton is multiple or has a close
// neighbour.  The roots in a small square around it are counted by the
// argument principle: half-width cluster_width max(1, |s|), less (half the
// distance) when another known root is nearer, the left edge not left of
// the region's bound; the entries inside become one root whose multiplicity
// is that count.  A square whose edge passes through an unknown root cannot
// be counted and is tried twice more, shrunk by 0.61 each time; an entry that
// still cannot be settled keeps multiplicity 1, and the search corrects it if
// the counts disagree.
#pragma once

#include "certify/boxes.hpp"
#include "certify/known.hpp"

#include <cstddef>
#include <vector>

namespace quor::certify {

constexpr double singular_newton = 1e-6;
constexpr double cluster_width = 1e-4;

// suspicious: indices into known at the time they were added.
void settle_multiplicities(KnownRoots& known, BoxCounter& counter, double bound,
                           const std::vector<std::size_t>& suspicious);

}  // namespace quor::certify
