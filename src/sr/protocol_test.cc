/*
 * Checks the text and byte formats that a master and its workers exchange, from the shell command
 * line that starts a worker to the encoded work records. Most tests compare against fixed strings,
 * or encode a value and decode it again, then feed in malformed input and look at the error text.
 * Quoting is also checked against a real shell, because a fixed string alone would not show how
 * the words are split. The node list tests go through an environment variable, so their fixture
 * puts back the old value after each test.
 */
#include "sr/protocol.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/matchers.h"
#include "core/sr/iodata.h"
#include "sr/cluster.h"

namespace tovra::sr {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using ::testing::HasSubstr;

// What /bin/sh makes of a command line: one word per line.
std::string ShellWords(const std::string& line) {
  // printf reuses its format until the arguments run out, so each word the shell splits off comes
  // back with its own newline. Two words a and b give "a\nb\n", while one quoted word "a b" gives
  // "a b\n".
  std::string cmd = "printf '%s\\n' " + line;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Protocol, ShellQuotingKeepsPlainWordsAndRoundTripsTheRest) {
  // Each pair is a word and its exact quoted form. Inside single quotes the shell leaves
  // everything alone except the single quote itself, so it's becomes 'it', an escaped quote, then
  // 's'. The empty word needs '' or it would vanish from the command line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/t/tovra", "/opt/t/tovra"},
      {"--config=/cfg/a.toml", "--config=/cfg/a.toml"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"", "''"},
      {"my dir/x", "'my dir/x'"},
      {"it's", "'it'\\''s'"},
      {"$(touch /tmp/p)", "'$(touch /tmp/p)'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"tab\there\nline", "'tab\there\nline'"},
      {"~user", "'~user'"},
      {"*", "'*'"},
  };
  for (const auto& [word, quoted] : cases) {
    EXPECT_EQ(ShellQuote(word), quoted) << word;
    // A word holding a newline is left out here, since the output could not tell it from two
    // separate words.
    if (word.find('\n') == std::string::npos) {
      EXPECT_EQ(ShellWords(ShellQuote(word)), word + "\n") << word;
    }
  }
}

TEST(Protocol, WorkerCommandLine) {
  // The comparison is exact, down to the two blanks between the program and "worker".
  EXPECT_EQ(WorkerCommandLine("/opt/t/tovra", "/cfg/a.toml", "6060"),
            "/opt/t/tovra  worker --config=/cfg/a.toml --rpcport=6060");
  const std::string cwd = std::filesystem::current_path().string();
  // A relative config path is resolved against the current directory. The expected text passes
  // through ShellQuote too, because the directory the test runs in may itself need quotes.
  EXPECT_EQ(
      WorkerCommandLine("/opt/t/tovra", "cfg/a.toml", "7000"),
      "/opt/t/tovra  worker " + ShellQuote("--config=" + cwd + "/cfg/a.toml") + " --rpcport=7000");
  // An empty config path stays empty; it is not turned into the current directory.
  EXPECT_EQ(WorkerCommandLine("/opt/t/tovra", "", "6060"),
            "/opt/t/tovra  worker --config= --rpcport=6060");
  // Words with blanks or quotes reach the program intact.
  const std::string line = WorkerCommandLine("/opt/my progs/tovra", "/cfg/it's a.toml", "6060");
  EXPECT_EQ(ShellWords(line),
            "/opt/my progs/tovra\nworker\n--config=/cfg/it's a.toml\n--rpcport=6060\n");
  // The master's option values follow as flags, each one word whatever it
  // holds.
  const std::string withFlags = WorkerCommandLine(
      "/opt/t/tovra", "/cfg/a.toml", "6060",
      {"--TovraData=/d/$(id) `x`.ncf", "--VarGrid.MortalityRateColumns={\"A\":\"it's\"}",
       "--VarGrid.GridProj=+proj=lcc +lat_1=33"});
  EXPECT_EQ(ShellWords(withFlags),
            "/opt/t/tovra\nworker\n--config=/cfg/a.toml\n--rpcport=6060\n"
            "--TovraData=/d/$(id) `x`.ncf\n--VarGrid.MortalityRateColumns={\"A\":\"it's\"}\n"
            "--VarGrid.GridProj=+proj=lcc +lat_1=33\n");
}

TEST(Protocol, DigestsAndMacsAgreeWithPublishedValues) {
  // FIPS 180-2 and RFC 4231 (test case 2) examples.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Each proof binds every one of its parts, and the three kinds differ.
  const std::string k = "0123456789abcdef0123456789abcdef";
  // The base value for the five lines below, each of which changes exactly one argument, so that a
  // part left out of the proof shows up as an equal result.
  const std::string hello = HelloProof(k, "n1", "m", "w", "d");
  EXPECT_NE(hello, HelloProof(k, "n2", "m", "w", "d"));
  EXPECT_NE(hello, HelloProof(k, "n1", "m2", "w", "d"));
  EXPECT_NE(hello, HelloProof(k, "n1", "m", "w2", "d"));
  EXPECT_NE(hello, HelloProof(k, "n1", "m", "w", "d2"));
  EXPECT_NE(hello, HelloProof(k + "0", "n1", "m", "w", "d"));
  const std::string req = RequestMac(k, "w", 7, "Worker.Calculate", "body");
  EXPECT_NE(req, RequestMac(k, "w", 8, "Worker.Calculate", "body"));
  EXPECT_NE(req, RequestMac(k, "w", 7, "Worker.Exit", "body"));
  EXPECT_NE(req, RequestMac(k, "w", 7, "Worker.Calculate", "bodY"));
  EXPECT_NE(req, RequestMac(k, "w2", 7, "Worker.Calculate", "body"));
  // The number is part of the reply code as well, so a reply to request 6 cannot pass for the
  // reply to request 7.
  EXPECT_NE(ReplyMac(k, "w", 7, "body"), ReplyMac(k, "w", 6, "body"));
  EXPECT_NE(ReplyMac(k, "w", 7, "body"), req);
  // Each option is followed by a newline before hashing. Without that separator the lists {"a=1",
  // "b=2"} and {"a=1b=2"} would both hash the text a=1b=2.
  EXPECT_EQ(OptionsDigest({"a=1", "b=2"}), Sha256Hex("a=1\nb=2\n"));
  EXPECT_NE(OptionsDigest({"a=1", "b=2"}), OptionsDigest({"a=1b=2"}));
}

TEST(Protocol, NodeNames) {
  for (const char* good : {"a01", "node-1.cluster_x", "127.0.0.2", "N"}) {
    EXPECT_THAT(ValidateNodeName(good), IsOk()) << good;
  }
  // A leading '-' is refused because a command given the name as an argument could take it for an
  // option. The others hold a slash, blank, newline or shell character, or a user or port part.
  for (const char* bad : {"", "-oProxyCommand=touch /tmp/x", "-v", "../x", "a/b", "a b", "a;b",
                          "$(id)", "a\nb", "user@host", "host:22"}) {
    Status st = ValidateNodeName(bad);
    ASSERT_THAT(st, Not(IsOk())) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("is not a host name"));
  }
  EXPECT_EQ(ValidateNodeName("a b").error().message(),
            "tovra: node name \"a b\" is not a host name (letters, digits, '.', '-' and '_', not "
            "starting with '-')");
  // 253 characters is the longest name accepted; the next line shows that one more is refused.
  EXPECT_THAT(ValidateNodeName(std::string(253, 'a')), IsOk());
  EXPECT_THAT(ValidateNodeName(std::string(254, 'a')), Not(IsOk()));
  // Positions in the list are counted from 1, and the message for the single name follows
  // unchanged.
  EXPECT_EQ(ValidateNodeNames({"a01", "a b"}).error().message(),
            "node 2 of the node list: " + ValidateNodeName("a b").error().message());
}

TEST(Protocol, Ports) {
  EXPECT_EQ(*ParsePort("6060"), 6060);
  EXPECT_EQ(*ParsePort("1"), 1);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  // Besides the values just outside the range, these cover forms that lenient number parsers let
  // through: a sign, a leading blank, trailing letters, and a value too large for a 32-bit int.
  for (const char* bad : {"", "0", "65536", "-1", "+80", "80a", " 80", "http", "99999999999"}) {
    Result<int> p = ParsePort(bad);
    ASSERT_THAT(p, Not(IsOk())) << bad;
    EXPECT_THAT(p.error().message(), HasSubstr("is not a port number from 1 to 65535"));
  }
}

TEST(Protocol, TokensAndHandshake) {
  // Collects the tokens so that a repeat among the 50 would leave the set smaller than 50.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> t = NewToken();
    ASSERT_THAT(t, IsOk());
    EXPECT_TRUE(ValidToken(*t)) << *t;
    EXPECT_EQ(t->size(), 32u);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  const std::string t = *NewToken();
  EXPECT_TRUE(TokenEquals(t, t));
  std::string u = t;
  // Swaps the last digit for a different one that is still valid, so the two tokens have the same
  // length and differ only at the very end.
  u.back() = u.back() == '0' ? '1' : '0';
  EXPECT_FALSE(TokenEquals(t, u));
  EXPECT_FALSE(TokenEquals(t, t.substr(1)));
  EXPECT_FALSE(ValidToken("ABCDEF0123456789ABCDEF0123456789"));  // upper case
  EXPECT_FALSE(ValidToken("0123456789abcdef"));                  // 64 bits

  // Feeds the input through a pipe, as a worker would get it on standard input. The whole input is
  // written before anything is read, which works because these inputs are far smaller than a
  // pipe's buffer. Closing the write end first makes the reader see the end of input instead of
  // waiting for more.
  auto read = [](const std::string& input) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    Result<Handshake> h = ReadHandshake(p[0]);
    ::close(p[0]);
    return h;
  };
  // The extra bytes after the handshake line must not end up in the node name.
  Result<Handshake> h = read(HandshakeLine(t, "127.0.0.2") + "rest");
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->token, t);
  EXPECT_EQ(h->node, "127.0.0.2");
  h = read(HandshakeLine(t, ""));
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->node, "");
  // A token of the right length whose last character is not a hex digit, so it is refused only for
  // that character.
  const std::string secretish = "0123456789abcdef0123456789abcdeX";
  // In turn: no input at all, a malformed token, a good token followed by a node name that starts
  // with '-', and 600 characters with no line end.
  for (const std::string& bad :
       {std::string(), secretish + "\n", t + " -oProxyCommand=x\n", std::string(600, 'a')}) {
    Result<Handshake> r = read(bad);
    ASSERT_THAT(r, Not(IsOk())) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("tovra"));
    // The error text must not repeat the token it refuses, since messages may end up in logs.
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("0123456789abcdef")));
  }
  EXPECT_THAT(read("").error().message(), HasSubstr("no access token on standard input"));
}

TEST(Protocol, RepliesCarryRecordsOrErrorTexts) {
  EXPECT_EQ(*ParseReply(OkReply("abc")), "abc");
  const std::string msg = "Tovra: problem running simulation: x\n";
  // The error text comes back unchanged, including its final newline.
  EXPECT_EQ(ParseReply(ErrorReply(msg)).error().message(), msg);
  EXPECT_THAT(ParseReply(""), Not(IsOk()));
  EXPECT_THAT(ParseReply("\x02zz"), Not(IsOk()));
}

// Builds a record with the awkward cases: a point and a polygon, a record with a file name and one
// with a null File, very large and very small numbers, a negative zero, and an output list with no
// values.
IOData SampleRecord() {
  IOData d;
  EmisRecord a;
  a.Geom = geom::Point{1.5, -2.25};
  a.VOC = 1;
  a.NOx = 2;
  a.NH3 = 3;
  a.SOx = 4;
  a.PM25 = 5;
  a.Height = 75.5;
  a.Diam = 0.5;
  a.Temp = 400;
  a.Velocity = 12;
  a.File = std::make_shared<const std::string>("stacks.shp");
  a.Record = 17;
  d.Emis.push_back(a);
  EmisRecord b;
  b.Geom = geom::Polygon{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}};
  b.NH3 = 1e-300;
  d.Emis.push_back(b);
  d.Output["SOA"] = {0.5, -0.0, 1e300};
  d.Output["pNH4"] = {};
  d.Row = 123456;
  d.Layer = 3;
  return d;
}

TEST(Protocol, WorkRecordsRoundTripAndTruncationIsAnError) {
  const IOData d = SampleRecord();
  const std::string bytes = EncodeIOData(d);
  Result<IOData> back = DecodeIOData(bytes);
  ASSERT_THAT(back, IsOk());
  // Comparing the encoded bytes covers whatever the encoding holds, including fields that are not
  // checked by name below.
  EXPECT_EQ(EncodeIOData(*back), bytes);
  ASSERT_EQ(back->Emis.size(), 2u);
  EXPECT_EQ(*back->Emis[0].File, "stacks.shp");
  EXPECT_EQ(back->Emis[0].Record, 17);
  EXPECT_EQ(back->Emis[1].File, nullptr);
  EXPECT_EQ(std::get<geom::Point>(back->Emis[0].Geom).Y, -2.25);
  EXPECT_EQ(back->Output.at("SOA")[2], 1e300);
  EXPECT_EQ(back->Row, 123456);
  EXPECT_EQ(back->Layer, 3);
  // Tries each proper prefix, from no bytes up to one byte short, so a cut at any point must give
  // an error and not a partly filled record.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Result<IOData> cut = DecodeIOData(std::string_view(bytes).substr(0, n));
    ASSERT_THAT(cut, Not(IsOk())) << n;
    EXPECT_THAT(cut.error().message(), HasSubstr("decoding an SR work record"));
  }
  EXPECT_THAT(DecodeIOData(bytes + "x").error().message(), HasSubstr("1 bytes after the end"));
  // A list length far beyond the input allocates nothing.
  std::string huge = bytes;
  huge[4] = '\xff';
  huge[10] = '\x7f';
  EXPECT_THAT(DecodeIOData(huge).error().message(), HasSubstr("does not fit"));
}

// Gives each test its own node file and restores PBS_NODEFILE afterwards, so that the tests do not
// depend on their order or on the environment they run in.
class NodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("tovra_sr_nodes_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The value is copied into a string because a later setenv may invalidate the pointer. The
    // optional tells an unset variable from one set to an empty string, so TearDown can restore
    // either.
    const char* old = std::getenv("PBS_NODEFILE");
    if (old) old_ = old;
  }
  void TearDown() override {
    if (old_) {
      ::setenv("PBS_NODEFILE", old_->c_str(), 1);
    } else {
      ::unsetenv("PBS_NODEFILE");
    }
    std::filesystem::remove_all(dir_);
  }
  Result<std::vector<std::string>> Nodes(const std::string& text) {
    const std::string path = (dir_ / "nodes").string();
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before PBSNodes opens it.
    std::ofstream(path) << text;
    ::setenv("PBS_NODEFILE", path.c_str(), 1);
    return PBSNodes();
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST_F(NodeFile, DistinctNodesInOrder) {
  EXPECT_EQ(*Nodes("a01\na02\na01\n"), (std::vector<std::string>{"a01", "a02"}));
  // The list is read as comma-separated records and only the first field counts. Blank lines,
  // carriage returns, quotes around a name and a missing final newline make no difference.
  EXPECT_EQ(*Nodes("a01,4\n\r\n\"a02\",4\r\na01,4"), (std::vector<std::string>{"a01", "a02"}));
  // A file that names no node is reported, not read as an empty cluster.
  EXPECT_EQ(Nodes("").error().message(),
            (dir_ / "nodes").string() + " names no node (the file is empty or blank)");
  // The first record sets the number of fields, here one, so the second line with two is an error
  // that names its line.
  EXPECT_EQ(Nodes("a01\na02,x\n").error().message(),
            (dir_ / "nodes").string() + ": record on line 2: wrong number of fields");
  EXPECT_THAT(Nodes("a\"01\n").error().message(), HasSubstr("bare \" in non-quoted field"));
  EXPECT_THAT(Nodes("\"a01\n").error().message(), HasSubstr("extraneous or missing \""));
  // Names are read as they stand; the cluster refuses bad ones.
  std::vector<std::string> hostile = *Nodes("a01\n-oProxyCommand=touch x\n../x\n\"a b\"\n");
  EXPECT_EQ(hostile.size(), 4u);
  EXPECT_THAT(ValidateNodeNames(hostile).error().message(),
              HasSubstr("node 2 of the node list: tovra: node name \"-oProxyCommand=touch x\""));
}

TEST_F(NodeFile, MissingVariableOrFile) {
  ::unsetenv("PBS_NODEFILE");
  EXPECT_EQ(PBSNodes().error().message(), "$PBS_NODEFILE not defined");
  ::setenv("PBS_NODEFILE", "", 1);
  // A variable set to an empty string gives the same error as one that is not set.
  EXPECT_EQ(PBSNodes().error().message(), "$PBS_NODEFILE not defined");
  ::setenv("PBS_NODEFILE", (dir_ / "none").c_str(), 1);
  EXPECT_EQ(PBSNodes().error().message(),
            "open " + (dir_ / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tovra::sr
