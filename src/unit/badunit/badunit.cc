#include "unit/badunit/badunit.h"

#include "unit/unit.h"

namespace tovra::badunit {

void Init() { unit::Init(); }

}  // namespace tovra::badunit
