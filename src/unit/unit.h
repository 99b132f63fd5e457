#pragma once
// Values with physical dimensions: a 64-bit float with an integer power of
// each base dimension (metre, kilogram, second, ...), arithmetic that keeps
// the powers consistent, a check of a value's dimensions and a text form of
// the powers ("kg m^-1 s^-2" for a pressure).
//
// Base dimensions are numbered by their position in a process-wide symbol
// list; NewDimension registers more at start-up, before other threads run.
// A Unit is used by one thread at a time (printing caches its text).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tovra::unit {

// A base dimension: the position of its symbol in the symbol list. 0 is
// reserved; 1 to 7 are A, m, cd, kg, K, s, rad.
struct Dimension {
  int64_t value = 0;
  constexpr Dimension() = default;
  constexpr Dimension(int64_t v) : value(v) {}  // NOLINT: a number is a dimension
  // The symbol; "reserved" for 0; ends the run for an unknown number.
  std::string String() const;
  friend bool operator==(Dimension a, Dimension b) { return a.value == b.value; }
};

struct DimensionHash {
  size_t operator()(Dimension d) const { return std::hash<int64_t>()(d.value); }
};

// Powers of base dimensions; a dimension without an entry has power 0.
class Dimensions : public std::unordered_map<Dimension, int64_t, DimensionHash> {
 public:
  using std::unordered_map<Dimension, int64_t, DimensionHash>::unordered_map;
  // Positive powers first, then negative ones, each group by symbol text:
  // "kg m^-1 s^-2". Empty for no powers.
  std::string String() const;
  // True when both hold the same number of entries with the same powers.
  bool Matches(const Dimensions& o) const;
};

// Registers a base dimension with a new symbol and returns its number (8
// for the first registration). A symbol already known (the built-in ones
// and 48 reserved SI symbols and prefixes) ends the run.
Dimension NewDimension(const std::string& symbol);

// Predefined powers.
const Dimensions& Dimless();
const Dimensions& Joule();
const Dimensions& Meter();
const Dimensions& Meter2();
const Dimensions& Meter3();
const Dimensions& Meter3PerSecond();
const Dimensions& Kelvin();
const Dimensions& KilogramPerMeter3();
const Dimensions& Pascal();
const Dimensions& Kilogram();
const Dimensions& Watt();
const Dimensions& Herz();
const Dimensions& Second();
const Dimensions& MeterPerSecond();
const Dimensions& MeterPerSecond2();

class Unit {
 public:
  // The value with its own copy of the nonzero powers.
  Unit(double value, const Dimensions& d);

  Unit Clone() const { return Unit(value_, dimensions_); }
  // In place; Add and Sub end the run when the dimensions differ.
  void Add(const Unit& o);
  void Sub(const Unit& o);
  void Negate() { value_ = -value_; }
  void Mul(const Unit& o);
  void Div(const Unit& o);
  double Value() const { return value_; }
  // The unit's own powers, not a copy.
  const Dimensions& GetDimensions() const { return dimensions_; }
  // The error "unit dimensions (<mine>) should be <d>" when the powers do
  // not match d.
  Status Check(const Dimensions& d) const;

  // The unit as a formatted print with the conversion letter verb shows it:
  // e, E, f, F, g, G and v print the value (with the optional width and
  // precision), a blank and the powers; v with the flag '#' a field dump;
  // any other letter "%!<letter>(*Unit=<g form>)".
  std::string Format(char verb, std::optional<int> width = std::nullopt,
                     std::optional<int> precision = std::nullopt, std::string_view flags = "");
  std::string String() { return Format('v'); }

 private:
  Dimensions dimensions_;
  std::string formatted_;
  double value_;
};

// New(value, d) as in the unit's constructor.
inline Unit New(double value, const Dimensions& d) { return Unit(value, d); }
// Format of a possibly null unit: "<nil>" for null.
std::string Format(Unit* u, char verb, std::optional<int> width = std::nullopt,
                   std::optional<int> precision = std::nullopt, std::string_view flags = "");
bool DimensionsMatch(const Unit& a, const Unit& b);

// The package's start-up step: makes the symbol tables and the predefined
// powers. Runs at most once; every operation runs it when needed.
void Init();

}  // namespace tovra::unit
