#include "core/preproc/series.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/fatal.h"
#include "base/log.h"
#include "base/testing/collector.h"
#include "base/testing/matchers.h"
#include "core/preproc/series_test.h"
#include "core/preproc/stats.h"

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using preproctest::Arr;
using preproctest::Steps;
using preproctest::TempDirectory;
using preproctest::Var;
using preproctest::WriteNCF;
using sparse::DenseArray;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

Date Day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)));
}

constexpr const char* kWRFLayout = "%Y-%m-%d_%H_%M_%S";

TEST(Dates, FormatAndParse) {
  EXPECT_EQ(FormatDate(Day(2005, 1, 1), kWRFLayout), "2005-01-01_00_00_00");
  EXPECT_EQ(FormatDate(Day(2016, 2, 29) + 21h + 5min + 7s, "%Y%m%d.%H%M%S"), "20160229.210507");
  EXPECT_EQ(FormatDate(Day(2016, 2, 29), "100%%_%Y"), "100%_2016");
  EXPECT_EQ(*ParseDate("20050101", "%Y%m%d"), Day(2005, 1, 1));
  EXPECT_EQ(*ParseDate("2005-03-01_12_30_00", kWRFLayout), Day(2005, 3, 1) + 12h + 30min);
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {{"2005011", "expected 2 digits at position 6"},
             {"200501011", "extra text after position 8"},
             {"20050230", "no such calendar date"},
             {"2005-01-01_24_00_00", "no such time of day"},
             {"2005/01/01", "expected 2 digits at position 4"},
             {"", "expected 4 digits at position 0"}};
  for (const Bad& b : bad) {
    const char* layout = std::string(b.text).find('_') != std::string::npos ? kWRFLayout : "%Y%m%d";
    Result<Date> d = ParseDate(b.text, layout);
    ASSERT_THAT(d, Not(IsOk())) << b.text;
    EXPECT_EQ(d.error().message(),
              "parsing date \"" + std::string(b.text) + "\" as \"" + layout + "\": " + b.why);
  }
  EXPECT_THAT(base::FatalMessage([] { (void)FormatDate(Day(2005, 1, 1), "%Q"); }),
              HasSubstr("holds a % before"));
}

// Daily files of 24 hourly records of T [Time, 2, 3]: value = day x 1000 +
// record x 10 + element.
struct Daily {
  TempDirectory tmp;
  std::string dir = tmp.path, tmpl = dir + "/wrfout_[DATE]";
  explicit Daily(const std::string& name, int days = 2, int64_t records = 24) : tmp(name) {
    for (int d = 1; d <= days; ++d) Write(d, records);
  }
  std::string File(int day) const {
    return FileForDate(tmpl, kWRFLayout, Day(2005, 1, static_cast<unsigned>(day)));
  }
  void Write(int day, int64_t records, int32_t type = cdf::kFloat) const {
    WriteNCF(File(day), {{"y", 2}, {"x", 3}},
             {{"T",
               {"Time", "y", "x"},
               [day](int64_t r, int64_t e) { return day * 1000.0 + r * 10.0 + e; },
               type}},
             records);
  }
  NCFSeries Settings(Date end, std::shared_ptr<NCFFileCache> cache = nullptr) const {
    NCFSeries s;
    s.fileTemplate = tmpl;
    s.dateFormat = kWRFLayout;
    s.start = Day(2005, 1, 1);
    s.end = end;
    s.cache = std::move(cache);
    return s;
  }
};

// Drains a message queue on a thread of its own.
using Drain = testing::QueueCollector<std::string>;

TEST(FileSeries, ReadsEveryRecordOfEveryFileBeforeTheEnd) {
  Daily d("two_days");
  for (Date end : {Day(2005, 1, 3), Day(2005, 1, 2) + 12h}) {
    Drain drain;
    NCFSeries s = d.Settings(end);
    s.msgChan = &drain.queue();
    NextData next = nextDataNCF(s, "T");
    for (int day = 1; day <= 2; ++day) {
      for (int r = 0; r < 24; ++r) {
        Result<DenseArray> a = next();
        ASSERT_THAT(a, IsOk());
        EXPECT_EQ(*a->Shape, (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(a->Elements[4], day * 1000 + r * 10 + 4);
      }
    }
    for (int k = 0; k < 3; ++k) {
      Result<DenseArray> a = next();
      ASSERT_THAT(a, Not(IsOk()));
      EXPECT_TRUE(IsEndOfSeries(a.error()));
      EXPECT_FALSE(a.error().IsEndOfData());  // never the NetCDF layer's end of data
      EXPECT_EQ(a.error().message(), "EOF");
    }
    EXPECT_EQ(drain.Stop(), (std::vector<std::string>{"Read 24 records of T from " + d.File(1),
                                                      "Read 24 records of T from " + d.File(2)}));
  }
}

TEST(FileSeries, StatisticsOverFiles) {
  Daily d("stats");
  // The mean of day x 1000 + record x 10 + element over two days of 24 records.
  Result<DenseArray> m = average({"T", nextDataNCF(d.Settings(Day(2005, 1, 3)), "T")});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Elements, (std::vector<double>{1615, 1616, 1617, 1618, 1619, 1620}));
  // A further input whose second file is cut ends the statistic with an
  // error naming that file.
  Daily cut("stats_cut", 1);
  cut.Write(2, 10);
  Result<Partitioning> p =
      marginalPartitioning({"T", nextDataNCF(d.Settings(Day(2005, 1, 3)), "T")},
                           {"T", nextDataNCF(cut.Settings(Day(2005, 1, 3)), "T")});
  ASSERT_THAT(p, Not(IsOk()));
  EXPECT_EQ(p.error().message(), "tovra: preprocessor read netcdf variable T: " + cut.File(2) +
                                     ": record 10 is not in the file, which holds 10 records");
}

TEST(FileSeries, AnEmptyPeriodOpensNothing) {
  NCFSeries s;
  s.fileTemplate = "/nonexistent/[DATE]";
  s.dateFormat = kWRFLayout;
  s.start = s.end = Day(2005, 1, 1);
  NextData next = nextDataNCF(s, "T");
  EXPECT_TRUE(IsEndOfSeries(next().error()));
  EXPECT_FALSE(IsEndOfSeries(base::EndOfData()));
}

TEST(FileSeries, TemplateWithTheDateTwice) {
  EXPECT_EQ(FileForDate("a/[DATE]/x_[DATE].nc", "%Y%m%d", Day(2005, 7, 4)),
            "a/20050704/x_20050704.nc");
  EXPECT_EQ(FileForDate("plain.nc", "%Y", Day(2005, 7, 4)), "plain.nc");
}

TEST(FileSeries, AMissingFileIsRetried) {
  Daily d("missing", 1);
  NextData next = nextDataNCF(d.Settings(Day(2005, 1, 3)), "T");
  for (int r = 0; r < 24; ++r) ASSERT_THAT(next(), IsOk());
  Result<DenseArray> a = next();
  ASSERT_THAT(a, Not(IsOk()));
  EXPECT_THAT(a.error().message(), HasSubstr(d.File(2)));
  EXPECT_FALSE(IsEndOfSeries(a.error()));
  d.Write(2, 24);
  a = next();
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Elements[0], 2000);  // the same position: record 0 of day 2
}

TEST(FileSeries, CutEmptyAndForeignFilesAreErrorsNamingTheFile) {
  Daily d("cut", 1, 20);
  NextData next = nextDataNCF(d.Settings(Day(2005, 1, 2)), "T");
  for (int r = 0; r < 20; ++r) ASSERT_THAT(next(), IsOk());
  for (int k = 0; k < 2; ++k) {  // the position stays
    Result<DenseArray> a = next();
    ASSERT_THAT(a, Not(IsOk()));
    EXPECT_EQ(a.error().message(), "tovra: preprocessor read netcdf variable T: " + d.File(1) +
                                       ": record 20 is not in the file, which holds 20 records");
    EXPECT_EQ(a.error().code(), base::ErrorCode::kCorrupt);
  }
  // A file cut inside its last record holds one record less.
  d.Write(1, 24);
  std::filesystem::resize_file(d.File(1), std::filesystem::file_size(d.File(1)) - 5);
  NextData again = nextDataNCF(d.Settings(Day(2005, 1, 2)), "T");
  for (int r = 0; r < 23; ++r) ASSERT_THAT(again(), IsOk());
  EXPECT_THAT(again().error().message(), HasSubstr("record 23 is not in the file, which holds 23"));
  // An empty file and a file that is no NetCDF file.
  std::ofstream(d.File(1), std::ios::trunc).close();
  Result<DenseArray> a = nextDataNCF(d.Settings(Day(2005, 1, 2)), "T")();
  ASSERT_THAT(a, Not(IsOk()));
  EXPECT_THAT(a.error().message(), HasSubstr(d.File(1)));
  std::ofstream(d.File(1), std::ios::trunc) << "not a NetCDF file at all";
  a = nextDataNCF(d.Settings(Day(2005, 1, 2)), "T")();
  ASSERT_THAT(a, Not(IsOk()));
  EXPECT_THAT(a.error().message(), HasSubstr(d.File(1)));
}

TEST(FileSeries, VariablesTypesAndShapes) {
  TempDirectory tmp("types");
  const std::string dir = tmp.path;
  const std::string path = dir + "/f.nc";
  auto v = [](int64_t r, int64_t e) { return r * 100.0 + e + 0.25; };
  WriteNCF(path, {{"z", 2}, {"y", 2}, {"x", 2}},
           {{"F", {"Time", "z", "y", "x"}, v},
            {"D", {"Time", "y", "x"}, v, cdf::kDouble},
            {"S", {"Time", "y", "x"}, v, cdf::kShort},
            {"Fixed", {"y", "x"}, v},
            {"TimeOnly", {"Time"}, v}},
           3);
  Result<std::unique_ptr<NCFFile>> f = OpenNCF(path);
  ASSERT_THAT(f, IsOk());
  const NCFFile& ff = **f;
  Result<DenseArray> a = readNCF("F", ff, 2);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a->Shape, (std::vector<int64_t>{2, 2, 2}));
  EXPECT_EQ(a->Elements[7], 207.25);
  a = readNCF("D", ff, 1);  // DOUBLE is converted
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Elements, (std::vector<double>{100.25, 101.25, 102.25, 103.25}));
  a = readNCF("S", ff, 0);
  EXPECT_EQ(a.error().message(), "tovra: preprocessor read netcdf variable S: " + path +
                                     ": its type is SHORT; only FLOAT and DOUBLE are read");
  a = readNCF("missing", ff, 0);
  EXPECT_EQ(a.error().message(),
            "tovra: preprocessor read netcdf: variable missing not in file " + path);
  a = readNCF("TimeOnly", ff, 2);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Elements, std::vector<double>{200.25});
  // Without time: the whole fixed variable, or the first record of a record
  // variable shaped by its other dimensions.
  a = readNCFNoHour("Fixed", ff, 7);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a->Shape, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(a->Elements[3], 3.25);
  a = readNCFNoHour("F", ff, 7);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a->Shape, (std::vector<int64_t>{2, 2, 2}));
  EXPECT_EQ(a->Elements[5], 5.25);
  // A fixed first dimension serves as time as well.
  a = readNCF("Fixed", ff, 1);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Elements, (std::vector<double>{2.25, 3.25}));
  EXPECT_THAT(readNCF("Fixed", ff, 2).error().message(),
              HasSubstr("record 2 is not in the file, which holds 2 records"));
}

TEST(ConstantSeries, SameArrayForEverAndItsErrorAtEveryCall) {
  TempDirectory tmp("constant");
  const std::string dir = tmp.path;
  WriteNCF(dir + "/apbp.nc", {{"lev", 4}}, {{"ap", {"lev"}, [](int64_t, int64_t e) { return e; }}},
           0);
  NextData c = nextDataConstantNCF("ap", dir + "/apbp.nc");
  Result<DenseArray> first = c();
  ASSERT_THAT(first, IsOk());
  for (int k = 1; k < 99; ++k) ASSERT_THAT(c(), IsOk());
  EXPECT_EQ(c()->Elements, first->Elements);
  EXPECT_EQ(first->Elements, (std::vector<double>{0, 1, 2, 3}));
  NextData bad = nextDataConstantNCF("bp", dir + "/apbp.nc");
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(bad().error().message(),
              "tovra: preprocessor read netcdf: variable bp not in file " + dir + "/apbp.nc");
}

// Group files: members a (2 per element), b (4), c, with c absent from the
// file of day 2 and d stored as DOUBLE.
struct GroupFiles {
  TempDirectory tmp{"group"};
  std::string dir = tmp.path, tmpl = dir + "/chem_[DATE]";
  std::string File(int day) const {
    return FileForDate(tmpl, "%Y%m%d", Day(2005, 1, static_cast<unsigned>(day)));
  }
  void Write(int day, int64_t records, bool withC) const {
    std::vector<Var> vars{{"a", {"Time", "y", "x"}, [](int64_t r, int64_t) { return 2.0 + r; }},
                          {"b", {"Time", "y", "x"}, [](int64_t, int64_t) { return 4.0; }}};
    if (withC) vars.push_back({"c", {"Time", "y", "x"}, [](int64_t, int64_t) { return 8.0; }});
    WriteNCF(File(day), {{"y", 1}, {"x", 2}}, vars, records);
  }
  NCFSeries Settings() const {
    NCFSeries s;
    s.fileTemplate = tmpl;
    s.dateFormat = "%Y%m%d";
    s.start = Day(2005, 1, 1);
    s.end = Day(2005, 1, 3);
    s.recordDelta = 12h;
    return s;
  }
};

struct CaptureLog {
  std::FILE* f = std::tmpfile();
  CaptureLog() { base::SetLogOutputs({f}); }
  ~CaptureLog() {
    base::SetLogOutputs({});
    std::fclose(f);
  }
  std::string Text() {
    base::FlushLog();
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(GroupSeries, WeightedSumSkippingAbsentMembers) {
  GroupFiles g;
  g.Write(1, 2, true);
  g.Write(2, 2, false);
  CaptureLog log;
  NextData next = nextDataGroupNCF(g.Settings(), {{"a", 1.0}, {"b", 0.5}, {"c", 0.25}});
  // Day 1: 2 + 0.5 x 4 + 0.25 x 8, then with a of record 1.
  EXPECT_EQ(next()->Elements, (std::vector<double>{6, 6}));
  EXPECT_EQ(next()->Elements, (std::vector<double>{7, 7}));
  EXPECT_EQ(log.Text(), "");
  // Day 2 lacks c: the others are summed and each step logs it.
  EXPECT_EQ(next()->Elements, (std::vector<double>{4, 4}));
  EXPECT_EQ(next()->Elements, (std::vector<double>{5, 5}));
  EXPECT_TRUE(IsEndOfSeries(next().error()));
  const std::string line = "tovra: preprocessor read netcdf: variable c not in file " + g.File(2);
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, HasSubstr(line));
}

TEST(GroupSeries, MemberFailuresFailTheStepAndNoMemberLags) {
  GroupFiles g;
  g.Write(1, 1, true);  // cut: one record of two
  NextData next = nextDataGroupNCF(g.Settings(), {{"a", 1.0}, {"c", 1.0}});
  ASSERT_THAT(next(), IsOk());
  Result<DenseArray> a = next();
  ASSERT_THAT(a, Not(IsOk()));
  EXPECT_EQ(a.error().message(), "tovra: preprocessor read netcdf variable a: " + g.File(1) +
                                     ": record 1 is not in the file, which holds 1 records");
  g.Write(1, 2, true);
  a = next();  // every member at record 1 of day 1
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Elements, (std::vector<double>{11, 11}));
  // A step at which the file holds no member at all.
  g.Write(2, 2, false);
  CaptureLog log;
  NextData none = nextDataGroupNCF(g.Settings(), {{"c", 1.0}, {"zz", 1.0}});
  ASSERT_THAT(none(), IsOk());
  ASSERT_THAT(none(), IsOk());
  EXPECT_EQ(none().error().message(), "tovra: preprocessor read netcdf: file " + g.File(2) +
                                          " holds none of the variables c, zz");
}

TEST(GroupSeries, MembersOfDifferentShapesAndDivisionByDensity) {
  TempDirectory tmp("groupshape");
  const std::string dir = tmp.path;
  WriteNCF(dir + "/g", {{"y", 1}, {"x", 2}, {"w", 3}},
           {{"a", {"Time", "y", "x"}, [](int64_t, int64_t) { return 3.0; }},
            {"b", {"Time", "y", "w"}, [](int64_t, int64_t) { return 1.0; }}},
           1);
  NCFSeries s;
  s.fileTemplate = dir + "/g";
  s.dateFormat = "%Y";
  s.start = Day(2005, 1, 1);
  s.end = Day(2005, 1, 2);
  EXPECT_EQ(nextDataGroupNCF(s, {{"a", 1}, {"b", 1}})().error().message(),
            "tovra: preprocessor: group member a in " + dir +
                "/g has shape [1 2] but group member b has shape [1 3]");
  // Divided by an inverse density of 0.5: twice the group.
  NextData alt = Steps({Arr({1, 2}, {0.5, 0.5})});
  NextData div = nextDataGroupAltNCF(s, {{"a", 1}}, std::move(alt));
  EXPECT_EQ(div()->Elements, (std::vector<double>{6, 6}));
  EXPECT_TRUE(IsEndOfSeries(div().error()));  // the density ended first
  NextData wrong = nextDataGroupAltNCF(s, {{"a", 1}}, Steps({Arr({2}, {1, 1})}));
  EXPECT_EQ(wrong().error().message(),
            "tovra: preprocessor: the group of a has shape [1 2] but the inverse density has "
            "shape [2]");
}

TEST(FileCache, SharesOpenFilesWithoutChangingResults) {
  Daily d("cache", 3);
  auto cache = std::make_shared<NCFFileCache>(2);
  NextData plain = nextDataNCF(d.Settings(Day(2005, 1, 4)), "T");
  NextData cached = nextDataNCF(d.Settings(Day(2005, 1, 4), cache), "T");
  NextData group = nextDataGroupNCF(d.Settings(Day(2005, 1, 4), cache), {{"T", 2.0}});
  for (int k = 0; k < 72; ++k) {
    Result<DenseArray> a = plain(), b = cached(), c = group();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->Elements, b->Elements);
    EXPECT_EQ(c->Elements[1], 2 * a->Elements[1]);
  }
  EXPECT_TRUE(IsEndOfSeries(cached().error()));
  auto f1 = cache->Open(d.File(1));
  auto f1again = cache->Open(d.File(1));
  ASSERT_TRUE(f1.ok() && f1again.ok());
  EXPECT_EQ(f1->get(), f1again->get());
  EXPECT_THAT(cache->Open(d.dir + "/none"), Not(IsOk()));
}

TEST(Stagger, FacesFromCells) {
  // Along x, cells 1, 3, 5 give faces 1, 2, 4, 5; along z the same per column.
  Result<DenseArray> x = staggerWorker(Arr({1, 1, 3}, {1, 3, 5}), 2);
  ASSERT_THAT(x, IsOk());
  EXPECT_EQ(*x->Shape, (std::vector<int64_t>{1, 1, 4}));
  EXPECT_EQ(x->Elements, (std::vector<double>{1, 2, 4, 5}));
  Result<DenseArray> z = staggerWorker(Arr({3, 1, 2}, {1, 10, 3, 30, 5, 50}), 0);
  ASSERT_THAT(z, IsOk());
  EXPECT_EQ(*z->Shape, (std::vector<int64_t>{4, 1, 2}));
  EXPECT_EQ(z->Elements, (std::vector<double>{1, 10, 2, 20, 4, 40, 5, 50}));
  Result<DenseArray> y = staggerWorker(Arr({1, 2, 2}, {1, 2, 3, 4}), 1);
  EXPECT_EQ(y->Elements, (std::vector<double>{1, 2, 2, 3, 3, 4}));
  // A single cell: both faces take its value.
  EXPECT_EQ(staggerWorker(Arr({1, 1, 2}, {7, 9}), 1)->Elements, (std::vector<double>{7, 9, 7, 9}));
  EXPECT_EQ(staggerWorker(Arr({2, 2}, {1, 2, 3, 4}), 0).error().message(),
            "tovra preprocessor: need a 3-d array instead of 2-d");
  NextData s = stagger(Steps({Arr({1, 1, 2}, {2, 4})}), 2);
  EXPECT_EQ(s()->Elements, (std::vector<double>{2, 3, 4}));
  EXPECT_TRUE(IsEndOfSeries(s().error()));
  EXPECT_THAT(base::FatalMessage([] {
                (void)staggerWorker(Arr({1, 1, 1}, {1}), 3);
              }),
              HasSubstr("stagger dimension 3"));
}

TEST(Helpers, MinIntAndCategories) {
  EXPECT_EQ(minInt({4, 2, 7}), 2);
  EXPECT_EQ(minInt({-1}), -1);
  EXPECT_THAT(base::FatalMessage([] { (void)minInt({}); }), HasSubstr("empty"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int lo, hi, want;  // want -1: error
  } cases[] = {{15.6, 1, 27, 16}, {15.4, 1, 27, 15}, {4.49, 0, 4, 4},  {4.5, 0, 4, -1},
               {-0.5, 0, 4, 0},   {-0.51, 0, 4, -1}, {nan, 0, 4, -1},  {inf, 0, 4, -1},
               {-inf, 0, 4, -1},  {1e300, 0, 4, -1}, {27.2, 1, 27, 27}};
  for (const Case& c : cases) {
    Result<int> r = CategoryIndex(c.x, c.lo, c.hi, "LU_INDEX", "row 3, column 7");
    if (c.want >= 0) {
      ASSERT_THAT(r, IsOk()) << c.x;
      EXPECT_EQ(*r, c.want) << c.x;
    } else {
      ASSERT_THAT(r, Not(IsOk())) << c.x;
    }
  }
  EXPECT_EQ(CategoryIndex(nan, 0, 4, "LU_INDEX", "row 3, column 7").error().message(),
            "tovra: preprocessor: LU_INDEX at row 3, column 7 is NaN, not a category from 0 to 4");
}

}  // namespace
}  // namespace tovra
