// The worker service on the loopback interface with a stand-in calculator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sr/client.h"
#include "sr/service.h"

namespace tovra::sr {
namespace {

using ::testing::HasSubstr;

class Stub : public Calculator {
 public:
  Status Init() override {
    Enter();
    ++inits;
    Leave();
    return initError.empty() ? base::Ok() : Status(Error(initError));
  }
  Status Calculate(const IOData& in, IOData& out) override {
    Enter();
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    Leave();
    if (!calcError.empty()) return Error(calcError);
    out.Row = in.Row;
    out.Layer = in.Layer;
    out.Output["SOA"] = std::vector<double>(3, in.Row * 0.5);
    return base::Ok();
  }
  void Enter() { maxInside = std::max(maxInside.load(), ++inside); }
  void Leave() { --inside; }

  std::atomic<int> inits{0}, calls{0}, inside{0}, maxInside{0};
  int delayMs = 0;
  std::string initError, calcError;
};

// A service on 127.0.0.1 at a free port, serving on its own thread.
class Served : public ::testing::Test {
 protected:
  void Start(size_t maxBody = kMaxRequestBytes) {
    token_ = *NewToken();
    ServeOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.token = token_;
    o.maxRequestBytes = maxBody;
    svc_ = std::make_unique<Service>(stub_, o);
    ASSERT_TRUE(svc_->Bind().ok());
    serving_ = std::thread([this] { served_ = svc_->Serve(); });
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  WorkerClient Client(std::string token = "") {
    return WorkerClient("127.0.0.1", svc_->Port(), token.empty() ? token_ : token);
  }
  std::string Where(std::string_view op) {
    return "calling " + std::string(op) + " on 127.0.0.1:" + std::to_string(svc_->Port());
  }

  Stub stub_;
  std::string token_;
  std::unique_ptr<Service> svc_;
  std::thread serving_;
  Status served_;
};

IOData Row(int r) {
  IOData d;
  d.Row = r;
  d.Layer = 2;
  EmisRecord e;
  e.Geom = geom::Point{100, 200};
  e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  d.Emis.push_back(e);
  return d;
}

TEST_F(Served, OnlyCallsWithTheTokenAreServed) {
  Start();
  std::string other = *NewToken();
  for (const std::string& bad : {other, token_.substr(0, 31) + "x", token_ + "0"}) {
    WorkerClient c = Client(bad);
    Result<IOData> r = c.Calculate(Row(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), Where(kServiceCalculate) +
                                       ": refused with HTTP status 401: tovra worker: access "
                                       "refused");
    EXPECT_FALSE(c.LastCallLost());
    // Unknown operations learn nothing either.
    EXPECT_THAT(c.Call("Worker.Secret", "", std::chrono::seconds(5)).error().message(),
                HasSubstr("401"));
  }
  EXPECT_EQ(stub_.calls.load(), 0);

  WorkerClient c = Client();
  Result<IOData> r = c.Calculate(Row(7));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Row, 7);
  EXPECT_EQ(r->Layer, 2);
  EXPECT_EQ(r->Output.at("SOA"), std::vector<double>(3, 3.5));
  EXPECT_TRUE(c.Init().ok());
  EXPECT_EQ(stub_.inits.load(), 1);
}

TEST_F(Served, OnlyTheThreeOperationsAndBoundedWellFormedBodies) {
  Start(4096);
  WorkerClient c = Client();
  for (const char* op : {"Worker.Secret", "Worker.calculate", "Other.Calculate", "x"}) {
    Result<std::string_view> r = c.Call(op, "", std::chrono::seconds(5));
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().message(), Where(op) +
                                       ": refused with HTTP status 404: tovra worker: unknown "
                                       "operation \"POST /" +
                                       op + "\"");
  }
  IOData big = Row(1);
  big.Emis.resize(200, big.Emis[0]);
  Result<IOData> r = c.Calculate(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Where(kServiceCalculate) +
                                     ": refused with HTTP status 413: tovra worker: request "
                                     "body larger than 4096 bytes");
  Result<std::string_view> junk =
      c.Call(kServiceCalculate, "not a record", std::chrono::seconds(5));
  ASSERT_FALSE(junk.ok());
  EXPECT_THAT(junk.error().message(),
              HasSubstr("refused with HTTP status 400: tovra worker: decoding an SR work record"));
  EXPECT_EQ(stub_.calls.load(), 0);
  EXPECT_TRUE(c.Calculate(Row(2)).ok());  // still serving
}

TEST_F(Served, WorkerErrorsComeBackWordForWord) {
  stub_.calcError = "Tovra: problem running simulation: cell 12: time step is NaN\n";
  stub_.initError = "problem loading input data: open /x/ctm.nc: No such file or directory\n";
  Start();
  WorkerClient c = Client();
  Result<IOData> r = c.Calculate(Row(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), stub_.calcError);
  EXPECT_FALSE(c.LastCallLost());
  Status st = c.Init();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), stub_.initError);
}

TEST_F(Served, OneCallAtATime) {
  stub_.delayMs = 30;
  Start();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      WorkerClient c = Client();
      if (i % 3 == 0 ? c.Init().ok() : c.Calculate(Row(i)).ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(stub_.maxInside.load(), 1);
}

TEST_F(Served, ExitEndsTheServingAfterItsReply) {
  Start();
  WorkerClient c = Client();
  EXPECT_TRUE(c.Exit().ok());
  serving_.join();
  EXPECT_TRUE(served_.ok());
  Result<IOData> r = c.Calculate(Row(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Where(kServiceCalculate) + ": cannot connect");
  EXPECT_TRUE(c.LastCallLost());
}

TEST(Service, ListeningOnAPortInUseIsAnError) {
  Stub stub;
  ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.token = *NewToken();
  Service a(stub, o);
  ASSERT_TRUE(a.Bind().ok());
  o.port = a.Port();
  Service b(stub, o);
  Status st = b.Bind();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tovra worker: listening on 127.0.0.1:" +
                                      std::to_string(a.Port()) + ": Address already in use");
}

}  // namespace
}  // namespace tovra::sr
