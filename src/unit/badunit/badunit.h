#pragma once
// A package without operations of its own: its start-up step runs the
// start-up of the units package.

namespace tovra::badunit {

// Runs unit::Init (at most once).
void Init();

}  // namespace tovra::badunit
