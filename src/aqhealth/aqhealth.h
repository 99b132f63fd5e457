#pragma once
// Health impact of fine particulate matter: relative risk of death from a
// PM2.5 concentration, and the deaths it causes in a population.

#include "expr/expr.h"

namespace tovra::aqhealth {

// Coefficient of the log-linear concentration-response relation, per μg/m³.
inline constexpr double PM25linearCoefficient = 0.007510747;

// Relative risk of death at a PM2.5 concentration c in μg/m³:
// exp(PM25linearCoefficient × c).
double RRpm25Linear(double c);

// Deaths from a relative risk rr in a population pop with a baseline
// mortality rate per 100,000 people: (rr − 1) × pop × rate / 100000.
double CoxHazard(double rr, double pop, double rate);

// The built-in functions of output expressions, each checking its
// arguments:
//   exp(x)                   e^x
//   loglogRR(c)              RRpm25Linear(c)
//   coxHazard(rr, pop, rate) CoxHazard(rr, pop, rate)
//   sum(list)                the sum of the list
// A wrong count is "tovra: got %d arguments for function '<name>', but
// needs <n>"; a list where a number is needed is "tovra: function '<name>'
// needs a number, not a list", and the reverse for sum "tovra: function
// 'sum' needs a list, not a number".
expr::FunctionTable OutputFunctions();

}  // namespace tovra::aqhealth
