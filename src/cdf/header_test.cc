// Header model, layout, byte encoding and the record count.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/testing/matchers.h"
#include "cdf/cdf.h"

using ::tovra::matchers::IsOk;

namespace tovra::cdf {
namespace {

// Big-endian bytes written by hand, to state the encoding independently.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& i32(int32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
    return *this;
  }
  Bytes& str(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    raw(s);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  Bytes& zeros(int n) {
    b.insert(b.end(), static_cast<size_t>(n), 0);
    return *this;
  }
};

Result<Header> Decode(const std::vector<uint8_t>& bytes) {
  MemFile f(bytes);
  return ReadHeader(f);
}

// ---------------------------------------------------------------- layout

TEST(Layout, RecordSlabsAndVsize) {
  Header h = NewHeader({"t", "x"}, {0, 3});
  h.AddVariable("s", {"t", "x"}, std::vector<int16_t>{});
  Header one = h;
  one.Define();
  const Variable& s = one.vars()[0];
  EXPECT_EQ(s.vsize, 8);
  EXPECT_EQ(s.strides[0], 6);  // record size
  EXPECT_EQ(s.strides[1], 6);  // slab: one record variable, unpadded

  h.AddVariable("i", {"t"}, std::vector<int32_t>{});
  h.Define();
  EXPECT_EQ(h.vars()[0].strides[1], 12);
  EXPECT_EQ(h.vars()[1].strides[1], 12);
  EXPECT_EQ(h.vars()[1].begin - h.vars()[0].begin, 8);
  EXPECT_EQ(h.Lengths("s"), (std::vector<int64_t>{0, 3}));
  EXPECT_TRUE(h.IsRecordVariable("i"));
}

TEST(Layout, BeginsFollowTheEightByteHeaderAndVersion1DropsFourBytesPerVariable) {
  Header h = NewHeader({"x", "y"}, {10, 3});
  h.AddAttribute("", "a", std::string(48, 'a'));
  h.AddVariable("v", {"x"}, std::vector<float>{});
  h.AddVariable("w", {"y"}, std::vector<float>{});
  Header v2 = h;
  h.Define();
  EXPECT_EQ(h.version(), 1);
  EXPECT_EQ(h.vars()[0].begin, 200);
  EXPECT_EQ(h.vars()[1].begin, 240);
  EXPECT_EQ(h.size(), 192);
  EXPECT_EQ(v2.size(), 200);  // before Define: 8-byte offsets
}

TEST(Layout, VersionFollowsTheLastBegin) {
  auto build = [](int64_t bigLen, bool floatBig) {
    Header h = NewHeader({"big", "one"}, {bigLen, 1});
    if (floatBig) {
      h.AddVariable("a", {"big"}, std::vector<float>{});
    } else {
      h.AddVariable("a", {"big"}, std::vector<uint8_t>{});
    }
    h.AddVariable("b", {"one"}, std::vector<uint8_t>{});
    return h;
  };
  Header probe = build(4, false);
  probe.Define();
  const int64_t start = probe.vars()[0].begin;

  Header v1 = build(2147483644 - start, false);
  v1.Define();
  EXPECT_EQ(v1.vars()[1].begin, 2147483644);
  EXPECT_EQ(v1.version(), 1);
  Header v2 = build(2147483648 - start, false);
  v2.Define();
  EXPECT_EQ(v2.vars()[1].begin, 2147483648);
  EXPECT_EQ(v2.version(), 2);

  Header huge = build(600000000, true);  // 2.4e9 bytes
  huge.Define();
  EXPECT_EQ(huge.vars()[0].vsize, -1);
  EXPECT_EQ(huge.vars()[1].begin, huge.vars()[0].begin + 2400000000);

  Header empty = NewHeader({}, {});
  empty.Define();
  EXPECT_EQ(empty.version(), 1);
}

TEST(Layout, NumRecs) {
  Header none = NewHeader({"x"}, {2});
  none.AddVariable("v", {"x"}, std::vector<float>{});
  none.Define();
  EXPECT_EQ(none.NumRecs(-1), -1);
  EXPECT_EQ(none.NumRecs(1000), 0);

  Header h = NewHeader({"t", "x"}, {0, 2});
  h.AddVariable("v", {"t", "x"}, std::vector<float>{});
  h.Define();
  const int64_t b = h.vars()[0].begin;
  EXPECT_EQ(h.NumRecs(b), 0);
  EXPECT_EQ(h.NumRecs(b + 8), 1);
  EXPECT_EQ(h.NumRecs(b + 8 * 3 + 5), 3);  // a partial slab is not counted

  // The last record of a variable whose size is no multiple of 4 needs no
  // padding after it to count.
  Header m = NewHeader({"t"}, {0});
  m.AddVariable("i", {"t"}, std::vector<int32_t>{});
  m.AddVariable("s", {"t"}, std::vector<int16_t>{});
  m.Define();
  const int64_t mb = m.vars()[0].begin;
  EXPECT_EQ(m.vars()[0].strides[1], 8);
  EXPECT_EQ(m.NumRecs(mb + 2 * 8 + 6), 3);
  EXPECT_EQ(m.NumRecs(mb + 2 * 8 + 5), 2);
}

TEST(Header, AccessorsAndFillValues) {
  Header h = NewHeader({"time", "z", "y", "x"}, {0, 2, 3, 4});
  h.AddVariable("T", {"time", "z", "y", "x"}, std::vector<float>{});
  h.AddVariable("c", {"x"}, std::string());
  h.AddVariable("d", {"x"}, std::vector<double>{});
  h.AddVariable("i", {"x"}, std::vector<int32_t>{});
  h.AddAttribute("T", "_FillValue", std::vector<double>{1});     // another type
  h.AddAttribute("d", "_FillValue", std::vector<double>{1, 2});  // two elements
  h.AddAttribute("c", "_FillValue", std::string("z"));
  h.AddAttribute("i", "_FillValue", std::vector<int32_t>{7});
  h.AddAttribute("", "data_version", std::string("1.2.0"));
  h.AddAttribute("", "dx", std::vector<double>{4000});
  h.Define();
  EXPECT_EQ(h.Lengths("T"), (std::vector<int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(h.Lengths(""), (std::vector<int64_t>{0, 2, 3, 4}));
  EXPECT_TRUE(h.Lengths("nope").empty());
  EXPECT_EQ(h.Dimensions("d"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(h.Variables(), (std::vector<std::string>{"T", "c", "d", "i"}));
  EXPECT_EQ(h.Attributes(""), (std::vector<std::string>{"data_version", "dx"}));
  EXPECT_EQ(std::get<std::string>(*h.GetAttribute("", "data_version")), "1.2.0");
  EXPECT_EQ(std::get<std::vector<double>>(*h.GetAttribute("", "dx")), std::vector<double>{4000});
  EXPECT_FALSE(h.GetAttribute("nope", "x").has_value());
  EXPECT_FALSE(h.GetAttribute("", "nope").has_value());

  EXPECT_EQ(std::get<std::vector<float>>(*h.FillValue("T"))[0], 9.969209968386869e36f);
  EXPECT_EQ(std::get<std::vector<double>>(*h.FillValue("d"))[0], 9.969209968386869e36);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*h.FillValue("c")), std::vector<uint8_t>{'z'});
  EXPECT_EQ(std::get<std::vector<int32_t>>(*h.FillValue("i")), std::vector<int32_t>{7});
  EXPECT_FALSE(h.FillValue("nope").has_value());
  EXPECT_EQ(std::get<std::vector<float>>(*h.ZeroValue("T", 3)).size(), 3u);
  EXPECT_EQ(std::get<std::string>(*h.ZeroValue("c", 3)), "");
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*DefaultFillValue(kByte)), std::vector<uint8_t>{0x81});
  EXPECT_FALSE(DefaultFillValue(7).has_value());
  EXPECT_EQ(TypeName(9), "<9>");
  EXPECT_NE(h.String().find("\ttime = UNLIMITED ;"), std::string::npos);
  EXPECT_NE(h.String().find("T FLOAT [time*, z, y, x]"), std::string::npos);
}

TEST(Header, BuilderMisuseEndsTheRun) {
  Header h = NewHeader({"t", "x"}, {0, 2});
  h.AddVariable("v", {"x"}, std::vector<float>{});
  h.AddAttribute("", "a", std::string("1"));
  Header defined = h;
  defined.Define();
  struct Case {
    std::function<void()> f;
    std::string want;
  } cases[] = {
      {[] {
         NewHeader({"x", "x"}, {1, 2});
       },
       "duplicate dimension name: x"},
      {[] {
         NewHeader({"x"}, {1, 2});
       },
       "dims and sizes should be of same length"},
      {[] { NewHeader({"x"}, {-1}); }, "invalid dimension length"},
      {[] {
         NewHeader({"a", "b"}, {0, 0});
       },
       "multiple record dimensions"},
      {[&] {
         Header c = h;
         c.AddVariable("w", {"x", "t"}, std::vector<float>{});
       },
       "record dimension not outermost"},
      {[&] {
         Header c = h;
         c.AddVariable("w", {"q"}, std::vector<float>{});
       },
       "invalid dimension"},
      {[&] {
         Header c = h;
         c.AddVariable("v", {"x"}, std::vector<float>{});
       },
       "repeated add of variable v"},
      {[&] {
         Header c = h;
         c.AddAttribute("", "a", std::string("2"));
       },
       "repeated add of attribute :a"},
      {[&] {
         Header c = h;
         c.AddAttribute("q", "a", std::string("2"));
       },
       "no such variable"},
      {[&] {
         Header c = defined;
         c.AddVariable("w", {"x"}, std::vector<float>{});
       },
       "cannot call AddVariable on an immutable header"},
      {[&] {
         Header c = defined;
         c.AddAttribute("", "b", std::string("2"));
       },
       "cannot call AddAttribute on an immutable header"},
      {[&] {
         Header c = defined;
         c.Define();
       },
       "cannot Define an immutable header"},
      {[&] {
         MemFile m;
         (void)Create(m, h);
       },
       "Create must be called with a fully defined header"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FatalMessage(c.f), c.want);
}

// ---------------------------------------------------------------- encoding

TEST(Encoding, BytesOfSmallHeaders) {
  Header empty = NewHeader({}, {});
  empty.Define();
  EXPECT_EQ(empty.Encode(), Bytes().raw("CDF").u8(1).i32(-1).zeros(24).b);
  Result<Header> back = Decode(empty.Encode());
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->dims().empty() && back->attrs().empty() && back->vars().empty());

  Header h = NewHeader({"x"}, {5});
  h.AddAttribute("", "data_version", std::string("1.2.0"));
  h.Define();
  EXPECT_EQ(h.Encode(), Bytes()
                            .raw("CDF")
                            .u8(1)
                            .i32(-1)
                            .i32(10)
                            .i32(1)
                            .str("x")
                            .i32(5)
                            .i32(12)
                            .i32(1)
                            .str("data_version")
                            .i32(2)
                            .str("1.2.0")
                            .i32(0)
                            .i32(0)
                            .b);
}

TEST(Encoding, AttributePaddingRoundTrips) {
  Header h = NewHeader({}, {});
  h.AddAttribute("", "b5", std::vector<uint8_t>{1, 2, 3, 4, 5});
  h.AddAttribute("", "b4", std::vector<uint8_t>{1, 2, 3, 4});
  h.AddAttribute("", "s3", std::vector<int16_t>{-1, 2, -3});
  h.AddAttribute("", "f", std::vector<float>{1.5f});
  h.AddAttribute("", "d", std::vector<double>{-2.25, 1e300});
  h.AddAttribute("", "i", std::vector<int32_t>{-7});
  h.Define();
  std::vector<uint8_t> want = Bytes().raw("CDF").u8(1).i32(-1).i32(0).i32(0).i32(12).i32(6).b;
  auto attr = Bytes()
                  .str("b5")
                  .i32(1)
                  .i32(5)
                  .u8(1)
                  .u8(2)
                  .u8(3)
                  .u8(4)
                  .u8(5)
                  .zeros(3)
                  .str("b4")
                  .i32(1)
                  .i32(4)
                  .u8(1)
                  .u8(2)
                  .u8(3)
                  .u8(4)
                  .str("s3")
                  .i32(3)
                  .i32(3)
                  .u8(0xFF)
                  .u8(0xFF)
                  .u8(0)
                  .u8(2)
                  .u8(0xFF)
                  .u8(0xFD)
                  .zeros(2)
                  .b;
  want.insert(want.end(), attr.begin(), attr.end());
  std::vector<uint8_t> got = h.Encode();
  ASSERT_GT(got.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

  Result<Header> back = Decode(got);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*back->GetAttribute("", "b5")).size(), 5u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*back->GetAttribute("", "b4")).size(), 4u);
  EXPECT_EQ(std::get<std::vector<int16_t>>(*back->GetAttribute("", "s3")),
            (std::vector<int16_t>{-1, 2, -3}));
  EXPECT_EQ(std::get<std::vector<double>>(*back->GetAttribute("", "d")),
            (std::vector<double>{-2.25, 1e300}));
  EXPECT_EQ(std::get<std::vector<int32_t>>(*back->GetAttribute("", "i")), std::vector<int32_t>{-7});
  EXPECT_EQ(std::get<std::vector<float>>(*back->GetAttribute("", "f")), std::vector<float>{1.5f});
}

TEST(Encoding, Version2HeaderHasEightByteOffsets) {
  Header big = NewHeader({"x", "big"}, {2, 2147483600});
  big.AddVariable("a", {"big"}, std::vector<double>{});
  for (const char* v : {"b", "c"}) big.AddVariable(v, {"x"}, std::vector<double>{});
  big.Define();
  ASSERT_EQ(big.version(), 2);
  Header small = NewHeader({"x", "big"}, {2, 2});
  for (const char* v : {"a", "b", "c"}) small.AddVariable(v, {"x"}, std::vector<double>{});
  small.Define();
  ASSERT_EQ(small.version(), 1);
  EXPECT_EQ(big.size(), small.size() + 12);
  Result<Header> back = Decode(big.Encode());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->version(), 2);
  EXPECT_EQ(back->vars()[2].begin, big.vars()[2].begin);
}

TEST(Encoding, ReaderErrors) {
  auto head = [] { return Bytes().raw("CDF").u8(1).i32(-1); };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // the message starts with this
  } cases[] = {
      {Bytes().raw("CDX").u8(1).i32(0).zeros(24).b, "Invalid CDF Magic"},
      {Bytes().raw("CDF").u8(5).i32(0).zeros(24).b, "Unsupported CDF Version 5 (CDF-5"},
      {head().i32(0).i32(3).zeros(16).b, "Invalid data length"},
      {head().i32(13).i32(0).zeros(16).b, "Invalid tag"},
      {head().i32(10).i32(-1).zeros(16).b, "Invalid data length"},
      {head().i32(0).i32(0).i32(12).i32(1).str("a").i32(7).i32(1).zeros(12).b,
       "Invalid attribute storage type"},
      {head()
           .i32(10)
           .i32(1)
           .str("x")
           .i32(2)
           .i32(0)
           .i32(0)
           .i32(11)
           .i32(1)
           .str("v")
           .i32(1)
           .i32(0)
           .i32(12)
           .i32(-1)
           .i32(5)
           .i32(8)
           .i32(100)
           .b,
       "Invalid data length"},
      {head()
           .i32(10)
           .i32(1)
           .str("x")
           .i32(2)
           .i32(0)
           .i32(0)
           .i32(11)
           .i32(1)
           .str("v")
           .i32(1)
           .i32(0)
           .i32(0)
           .i32(0)
           .i32(9)
           .i32(8)
           .i32(100)
           .b,
       "variable v: invalid type code 9"},
      {head()
           .i32(10)
           .i32(1)
           .str("x")
           .i32(2)
           .i32(0)
           .i32(0)
           .i32(11)
           .i32(1)
           .str("v")
           .i32(1)
           .i32(3)
           .i32(0)
           .i32(0)
           .i32(5)
           .i32(8)
           .i32(100)
           .b,
       "variable v: invalid dimension id 3"},
      {head().i32(10).i32(1).str(std::string("x\0y", 3)).i32(2).zeros(16).b,
       "header cut short or corrupt: dimension name \"x\\x00y\" holds a control character"},
      // An empty variable name (found by the fuzzer; the API's empty name
      // stands for the file itself, and netCDF-C refuses such names too).
      {head()
           .i32(10)
           .i32(1)
           .str("x")
           .i32(2)
           .i32(0)
           .i32(0)
           .i32(11)
           .i32(1)
           .str("")
           .i32(1)
           .i32(0)
           .i32(0)
           .i32(0)
           .i32(5)
           .i32(8)
           .i32(100)
           .b,
       "header cut short or corrupt: a variable name is empty"},
      {head()
           .i32(10)
           .i32(1)
           .str("x")
           .i32(2)
           .i32(0)
           .i32(0)
           .i32(11)
           .i32(1)
           .str("v\x01")
           .i32(1)
           .i32(0)
           .i32(0)
           .i32(0)
           .i32(5)
           .i32(8)
           .i32(100)
           .b,
       "header cut short or corrupt: variable name \"v\\x01\" holds a control character"},
  };
  for (const auto& c : cases) {
    Result<Header> h = Decode(c.bytes);
    ASSERT_FALSE(h.ok()) << c.want;
    EXPECT_EQ(h.error().message().substr(0, c.want.size()), c.want);
  }
  // Errors name the stream.
  MemFile named(Bytes().raw("CDX").u8(1).b, "ctm.nc");
  Result<File> f = Open(named);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "ctm.nc: Invalid CDF Magic");
}

TEST(Encoding, ListsOutOfOrderAreReadWithLogLines) {
  std::vector<uint8_t> b = Bytes()
                               .raw("CDF")
                               .u8(1)
                               .i32(-1)
                               .i32(11)
                               .i32(1)
                               .str("v")
                               .i32(1)
                               .i32(0)
                               .i32(0)
                               .i32(0)
                               .i32(5)
                               .i32(8)
                               .i32(100)
                               .i32(10)
                               .i32(1)
                               .str("x")
                               .i32(2)
                               .i32(12)
                               .i32(1)
                               .str("a")
                               .i32(2)
                               .str("t")
                               .b;
  std::FILE* log = std::tmpfile();
  base::SetLogOutputs({log});
  Result<Header> h = Decode(b);
  base::SetLogOutputs({});
  std::rewind(log);
  char buf[1024] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, log));
  std::fclose(log);
  ASSERT_THAT(h, IsOk());
  size_t p0 = text.find("Variable section out of order: 0");
  size_t p1 = text.find("Dimension section out of order: 1");
  size_t p2 = text.find("Global attribute section out of order: 2");
  ASSERT_NE(p0, std::string::npos);
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_TRUE(p0 < p1 && p1 < p2);
  EXPECT_EQ(h->Lengths("v"), std::vector<int64_t>{2});  // laid out from the whole dimension list
}

TEST(Encoding, CheckReportsEveryRepetition) {
  std::vector<uint8_t> b = Bytes()
                               .raw("CDF")
                               .u8(1)
                               .i32(-1)
                               .i32(10)
                               .i32(2)
                               .str("x")
                               .i32(1)
                               .str("x")
                               .i32(2)
                               .i32(0)
                               .i32(0)
                               .i32(0)
                               .i32(0)
                               .b;
  Result<Header> h = Decode(b);
  ASSERT_THAT(h, IsOk());
  std::vector<Error> errs = h->Check();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].message(), "repeated dimension: x");
  EXPECT_EQ(errs[1].message(), "repeated dimension: x");
}

// A stream whose size is reported as given, to reach record counts that no
// test should write.
class SizedFile : public ReaderWriterAt {
 public:
  SizedFile(MemFile& m, int64_t size) : m_(m), size_(size) {}
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override { return m_.ReadAt(p, off); }
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override { return m_.WriteAt(p, off); }
  Result<int64_t> Size() override { return size_; }

 private:
  MemFile& m_;
  int64_t size_;
};

int32_t NumRecsField(const std::vector<uint8_t>& b) {
  return static_cast<int32_t>(uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 |
                              b[7]);
}

TEST(Encoding, UpdateNumRecs) {
  Header none = NewHeader({"x"}, {2});
  none.AddVariable("v", {"x"}, std::vector<float>{});
  none.Define();
  MemFile m0;
  ASSERT_THAT(Create(m0, none), IsOk());
  EXPECT_EQ(NumRecsField(m0.Bytes()), -1);
  ASSERT_THAT(UpdateNumRecs(m0), IsOk());
  EXPECT_EQ(NumRecsField(m0.Bytes()), 0);

  Header h = NewHeader({"t", "x"}, {0, 2});
  h.AddVariable("v", {"t", "x"}, std::vector<float>{});
  h.Define();
  const int64_t b = h.vars()[0].begin;
  MemFile m;
  ASSERT_THAT(Create(m, h), IsOk());
  SizedFile s(m, b + 100);
  ASSERT_THAT(UpdateNumRecs(s), IsOk());
  EXPECT_EQ(NumRecsField(m.Bytes()), 12);
  SizedFile huge(m, b + 8 * (int64_t{1} << 31));
  ASSERT_THAT(UpdateNumRecs(huge), IsOk());
  EXPECT_EQ(NumRecsField(m.Bytes()), -1);
}

}  // namespace
}  // namespace tovra::cdf
