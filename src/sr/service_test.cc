// The worker service on the loopback interface with a stand-in calculator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

#include <sstream>

#include "base/testing/matchers.h"
#include "sr/client.h"
#include "sr/service.h"

namespace tovra::sr {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using ::testing::HasSubstr;

// Answers at once with canned results, and counts the calls it gets. The counters are atomic
// because the service calls it from its own threads while the test thread reads them.
class Stub : public Calculator {
 public:
  Status Init() override {
    Enter();
    ++inits;
    Leave();
    return initError.empty() ? base::Ok() : Status(Error(initError));
  }
  // Leave runs before the error check, so a call told to fail is still counted as ended and inside
  // returns to zero.
  Status Calculate(const IOData& in, IOData& out) override {
    Enter();
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    Leave();
    if (!calcError.empty()) return Error(calcError);
    out.Row = in.Row;
    out.Layer = in.Layer;
    // The output depends on the input row, so a reply can be matched to its request: Row 7 gives
    // three values of 3.5.
    out.Output["SOA"] = std::vector<double>(3, in.Row * 0.5);
    return base::Ok();
  }
  // A call that enters before another has left sees inside at 2 and raises maxInside to it; calls
  // run one by one leave maxInside at 1.
  void Enter() { maxInside = std::max(maxInside.load(), ++inside); }
  void Leave() { --inside; }

  std::atomic<int> inits{0}, calls{0}, inside{0}, maxInside{0};
  // Plain fields, unlike the counters: tests set them before Start, so no serving thread exists
  // yet that could read them during the change.
  int delayMs = 0;
  // An empty string means success; otherwise Init or Calculate fails with exactly this text.
  std::string initError, calcError;
};

// A service on 127.0.0.1 at a free port, serving on its own thread.
class Served : public ::testing::Test {
 protected:
  // Binds on the test thread and only then starts the serving thread, so Port() already gives the
  // chosen port when a client is made.
  void Start(size_t maxBody = kMaxRequestBytes) {
    token_ = *NewToken();
    ServeOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.token = token_;
    o.node = "n1";
    o.optionLines = {"TovraData=/d/ctm.ncf"};
    o.maxRequestBytes = maxBody;
    svc_ = std::make_unique<Service>(stub_, o);
    ASSERT_THAT(svc_->Bind(), IsOk());
    // served_ is written by the serving thread, so a test may read it only after joining serving_.
    serving_ = std::thread([this] { served_ = svc_->Serve(); });
  }
  void TearDown() override {
    // Stop must come before join, since Serve otherwise keeps running and the join would wait
    // forever. svc_ is null when a test ended before Start made it, and serving_ is not joinable
    // when Bind failed or the test joined it itself.
    if (svc_) svc_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  // A client that has seen the worker's proof.
  WorkerClient Client() {
    WorkerClient c("127.0.0.1", svc_->Port(), token_, "n1");
    Result<std::string> digest = c.Hello();
    EXPECT_THAT(digest, IsOk());
    return c;
  }
  // A raw call, as anyone on the network could make it.
  httplib::Result Raw(const std::string& op, const std::string& body,
                      const httplib::Headers& h = {}) {
    httplib::Client cli("127.0.0.1", svc_->Port());
    return cli.Post("/" + op, h, body, "application/octet-stream");
  }
  // The worker's nonce and proof, from a raw Hello with nonce mine.
  std::vector<std::string> RawHello(const std::string& mine) {
    httplib::Result r = Raw(std::string(kServiceHello), mine);
    EXPECT_TRUE(r && r->status == 200);
    std::vector<std::string> parts;
    // The first byte of the body is skipped; the rest splits at white space into the worker's
    // nonce, the options digest and the proof, in that order.
    std::istringstream in(r->body.substr(1));
    for (std::string w; in >> w;) parts.push_back(w);
    return parts;
  }
  // The opening words of the client's error messages, with the port that was picked at run time.
  std::string Where(std::string_view op) {
    return "calling " + std::string(op) + " on 127.0.0.1:" + std::to_string(svc_->Port());
  }

  // Declared before svc_, and so destroyed after it: the service is given this object by
  // reference.
  Stub stub_;
  std::string token_;
  std::unique_ptr<Service> svc_;
  std::thread serving_;
  Status served_;
};

// A small valid work record: one emission of 1 for each pollutant at a fixed point in layer 2.
// Only the row varies, which lets a test tell the records apart.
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

TEST_F(Served, TheWorkerProvesItselfAndServesOnlyAuthenticFreshCalls) {
  Start();
  // A client with another key, or for another node, finds that the peer
  // does not prove it holds its key, and sends nothing further.
  for (auto [key, node] : std::vector<std::pair<std::string, std::string>>{
           {*NewToken(), "n1"}, {token_, "n2"}, {token_.substr(0, 31) + "x", "n1"}}) {
    // Three ways to differ from the real worker: a fresh key, the right key under another node
    // name, and a key that shares its first 31 characters with the right one.
    WorkerClient c("127.0.0.1", svc_->Port(), key, node);
    Result<std::string> h = c.Hello();
    ASSERT_THAT(h, Not(IsOk()));
    EXPECT_THAT(
        h.error().message(),
        HasSubstr("node " + node + ": what answers on 127.0.0.1:" + std::to_string(svc_->Port()) +
                  " is not the worker started for this build: it did not prove that it "
                  "holds the node's key"));
    // The client itself refuses to go on after a failed Hello; the zero count checked after the
    // loop shows that no work reached the calculator.
    Result<IOData> r = c.Calculate(Row(1));
    ASSERT_THAT(r, Not(IsOk()));
    EXPECT_THAT(r.error().message(), HasSubstr("has not proved itself"));
  }
  EXPECT_EQ(stub_.calls.load(), 0);

  // The client that holds the key: its calls are served (numbered 1 to 3).
  WorkerClient c = Client();
  Result<IOData> r = c.Calculate(Row(7));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Row, 7);
  EXPECT_EQ(r->Layer, 2);
  EXPECT_EQ(r->Output.at("SOA"), std::vector<double>(3, 3.5));
  EXPECT_THAT(c.Init(), IsOk());
  EXPECT_EQ(stub_.inits.load(), 1);
  Result<std::vector<std::string>> lines = c.Options();
  ASSERT_THAT(lines, IsOk());
  EXPECT_EQ(*lines, std::vector<std::string>{"TovraData=/d/ctm.ncf"});

  // The proof binds the master's nonce, the node and the options digest.
  const std::string mine = *NewToken();
  const std::vector<std::string> hello = RawHello(mine);
  ASSERT_EQ(hello.size(), 3u);
  const std::string& wn = hello[0];
  EXPECT_EQ(hello[1], OptionsDigest({"TovraData=/d/ctm.ncf"}));
  // Computing the proof again from the same five inputs shows that it depends on this caller's
  // nonce, so a proof recorded from another Hello would not match.
  EXPECT_EQ(hello[2], HelloProof(token_, "n1", mine, wn, hello[1]));

  // Calls without a MAC, with a wrong one, or a replayed one are refused.
  const std::string body = EncodeIOData(Row(3));
  const std::string op(kServiceCalculate);
  // Makes the header "<seq> <MAC>" for a call of op with body b. Sending it with another body or
  // operation than the one it was made for gives a MAC that does not fit.
  auto auth = [&](uint64_t seq, const std::string& b) {
    return httplib::Headers{
        {kAuthHeader, std::to_string(seq) + " " + RequestMac(token_, wn, seq, op, b)}};
  };
  EXPECT_EQ(Raw(op, body)->status, 401);
  // Sending the key itself does not authenticate a call; only a MAC made with it does.
  EXPECT_EQ(Raw(op, body, {{"Authorization", "Bearer " + token_}})->status, 401);
  EXPECT_EQ(Raw(op, body, {{kAuthHeader, "5 " + std::string(64, '0')}})->status, 401);
  EXPECT_EQ(Raw(op, EncodeIOData(Row(4)), auth(5, body))->status, 401);         // another body
  EXPECT_EQ(Raw(std::string(kServiceExit), body, auth(5, body))->status, 401);  // another op
  // Without a MAC even an unknown operation gets 401, not the 404 that an authentic call gets, so
  // a caller without the key does not learn which operations exist.
  EXPECT_EQ(Raw("Worker.Secret", "", {})->status, 401);
  EXPECT_EQ(stub_.calls.load(), 1);
  // Number 5 was in the refused calls above and is still accepted here: a call that fails
  // authentication does not use up its number.
  httplib::Result ok = Raw(op, body, auth(5, body));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  // The reply carries the worker's MAC under the call's number.
  EXPECT_EQ(ok->get_header_value(kProofHeader), ReplyMac(token_, wn, 5, ok->body));
  EXPECT_EQ(Raw(op, body, auth(5, body))->status, 401);  // replayed
  // Calls may overtake one another, so a number not yet used is taken
  // unless it is far older than the newest.
  EXPECT_EQ(Raw(op, body, auth(9000, body))->status, 200);
  // With 9000 as the newest number, 4000 lies 5000 behind and is refused, while 4905 lies 4095
  // behind and is still taken.
  EXPECT_EQ(Raw(op, body, auth(4000, body))->status, 401);
  EXPECT_EQ(Raw(op, body, auth(4905, body))->status, 200);
  // One call from the client plus the three raw ones numbered 5, 9000 and 4905; the refused calls
  // never reached the calculator.
  EXPECT_EQ(stub_.calls.load(), 4);
}

TEST_F(Served, OnlyTheThreeOperationsAndBoundedWellFormedBodies) {
  // A small limit, so that a modest record is enough to pass it.
  Start(4096);
  WorkerClient c = Client();
  for (const char* op : {"Worker.Secret", "Worker.calculate", "Other.Calculate", "x"}) {
    // An authentic call of an operation that does not exist.
    Result<std::string_view> r = c.Call(op, "", std::chrono::seconds(5));
    ASSERT_THAT(r, Not(IsOk())) << op;
    EXPECT_EQ(r.error().message(), Where(op) +
                                       ": refused with HTTP status 404: tovra worker: unknown "
                                       "operation \"POST /" +
                                       op + "\"");
  }
  IOData big = Row(1);
  // With 200 records, the body passes 4096 bytes as soon as each takes more than 20 bytes.
  big.Emis.resize(200, big.Emis[0]);
  Result<IOData> r = c.Calculate(big);
  ASSERT_THAT(r, Not(IsOk()));
  EXPECT_EQ(r.error().message(), Where(kServiceCalculate) +
                                     ": refused with HTTP status 413: tovra worker: request "
                                     "body larger than 4096 bytes");
  // The MAC of this call is right, so it gets past authentication and fails only when the body is
  // decoded, before the calculator is called.
  Result<std::string_view> junk =
      c.Call(kServiceCalculate, "not a record", std::chrono::seconds(5));
  ASSERT_THAT(junk, Not(IsOk()));
  EXPECT_THAT(junk.error().message(),
              HasSubstr("refused with HTTP status 400: tovra worker: decoding an SR work record"));
  EXPECT_EQ(stub_.calls.load(), 0);
  EXPECT_THAT(c.Calculate(Row(2)), IsOk());  // still serving
}

TEST_F(Served, WorkerErrorsComeBackWordForWord) {
  // The closing newline is part of the text and must survive the trip, because the messages are
  // compared whole.
  stub_.calcError = "Tovra: problem running simulation: cell 12: time step is NaN\n";
  stub_.initError = "problem loading input data: open /x/ctm.nc: No such file or directory\n";
  Start();
  WorkerClient c = Client();
  Result<IOData> r = c.Calculate(Row(1));
  ASSERT_THAT(r, Not(IsOk()));
  EXPECT_EQ(r.error().message(), stub_.calcError);
  // An error reported by the calculator is an answer, so the call does not count as lost; compare
  // the failed connection in ExitEndsTheServingAfterItsReply.
  EXPECT_FALSE(c.LastCallLost());
  Status st = c.Init();
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.error().message(), stub_.initError);
}

TEST_F(Served, OneCallAtATime) {
  // Keeps each Calculate inside the stub long enough for overlapping calls to meet there if the
  // service let them.
  stub_.delayMs = 30;
  Start();
  const std::string mine = *NewToken();
  const std::string wn = RawHello(mine).at(0);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      // Calls numbered 1 to 6, arriving in any order.
      const std::string op(i % 3 == 0 ? kServiceInit : kServiceCalculate);
      const std::string body = i % 3 == 0 ? "" : EncodeIOData(Row(i));
      const uint64_t seq = static_cast<uint64_t>(i) + 1;
      httplib::Result r =
          Raw(op, body,
              {{kAuthHeader, std::to_string(seq) + " " + RequestMac(token_, wn, seq, op, body)}});
      if (r && r->status == 200) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(stub_.maxInside.load(), 1);
}

TEST_F(Served, ExitEndsTheServingAfterItsReply) {
  Start();
  WorkerClient c = Client();
  EXPECT_THAT(c.Exit(), IsOk());
  // Returns only if Exit made Serve return, as no onExit is set. It also makes served_ readable
  // here and leaves TearDown nothing to join.
  serving_.join();
  EXPECT_THAT(served_, IsOk());
  Result<IOData> r = c.Calculate(Row(1));
  ASSERT_THAT(r, Not(IsOk()));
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
  ASSERT_THAT(a.Bind(), IsOk());
  // The options were passed to a by value, so changing o affects only b. Bind alone is enough to
  // hold the port; a never serves.
  o.port = a.Port();
  Service b(stub, o);
  Status st = b.Bind();
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.error().message(), "tovra worker: listening on 127.0.0.1:" +
                                      std::to_string(a.Port()) + ": Address already in use");
}

}  // namespace
}  // namespace tovra::sr
