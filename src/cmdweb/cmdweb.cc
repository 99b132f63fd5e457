#include "cmdweb/cmdweb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"

namespace tovra::cmdweb {
namespace {

// The form: the blocks of the commands, the button, the status area and
// the script that shows the chosen commands and runs them.
const char kCommandsTemplate[] = R"(<div class="cmdweb" id="cmdweb-{{.root}}">
{{range .tree}}{{template "command"}}{{end}}<p><button type="button" class="cmdweb-execute" data-cmdweb-execute>Execute</button></p>
<pre class="cmdweb-status" data-cmdweb-status></pre>
</div>
<style nonce="{{.nonce}}">
.cmdweb-status { background: #e8e8e8; height: 30em; overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere; padding: 0.5em; }
.cmdweb ul.flags { list-style: none; padding-left: 0; }
.cmdweb-long { white-space: pre-line; }
.cmdweb-invalid { color: red; white-space: pre-wrap; }
</style>
<script nonce="{{.nonce}}">
(function () {
  'use strict';
  var rootUse = {{.root}};
  var address = {{.address}};
  var token = {{.token}};
  var outer = document.getElementById('cmdweb-' + rootUse);
  var status = outer.querySelector('[data-cmdweb-status]');

  function loopback(host) { return host === '127.0.0.1' || host === 'localhost'; }
  // Requests go to the page's own server when the address names it.
  function base() {
    if (address === '/' || address === '') return '/';
    var colon = address.lastIndexOf(':');
    var host = address.slice(0, colon), port = address.slice(colon + 1);
    if (port === location.port &&
        (host === location.hostname || (loopback(host) && loopback(location.hostname)))) {
      return '/';
    }
    return 'http://' + address + '/';
  }
  function append(text) {
    status.appendChild(document.createTextNode(text + '\n'));
    status.scrollTop = status.scrollHeight;
  }
  function blocks(parent) {
    return Array.prototype.filter.call(parent.children, function (e) {
      return e.hasAttribute('data-cmdweb-name');
    });
  }
  outer.querySelectorAll('select[data-cmdweb-select]').forEach(function (select) {
    select.addEventListener('change', function () {
      blocks(select.parentElement).forEach(function (b) {
        b.hidden = b.getAttribute('data-cmdweb-name') !== select.value;
      });
    });
  });
  // Typing in an input marks its value as the user's: the page sends only
  // those (the others are the configuration file's or the defaults, which
  // the command reads by itself).
  outer.addEventListener('input', function (e) {
    var t = e.target;
    if (!t.matches || !t.matches('code[data-name] > textarea')) return;
    t.setAttribute('data-source', 'user');
    var note = t.parentElement.parentElement.querySelector('[data-cmdweb-invalid]');
    if (note) note.hidden = true;
  });
  // The visible commands from the root down, and the flags of each that
  // the user set.
  function chosen() {
    var words = [], pairs = [], boxes = {};
    var block = blocks(outer)[0];
    while (block) {
      words.push(block.getAttribute('data-cmdweb-name').split(' ')[0]);
      block.querySelectorAll(':scope > ul.flags > li > code[data-name]').forEach(function (code) {
        var box = code.querySelector('textarea');
        boxes[code.getAttribute('data-name')] = box;
        if (box.getAttribute('data-source') === 'user') {
          pairs.push([code.getAttribute('data-name'), box.value]);
        }
      });
      block = blocks(block).filter(function (b) { return !b.hidden; })[0];
    }
    return {words: words, pairs: pairs, boxes: boxes};
  }
  // Values that their flags cannot take: each message beside its input.
  function invalid(answer, boxes) {
    (answer.invalid || []).forEach(function (x) {
      append('\u2190 Error: ' + x.message);
      var box = boxes[x.name];
      if (!box) return;
      box.classList.remove('file', 'user');
      box.classList.add('error');
      var note = box.parentElement.parentElement.querySelector('[data-cmdweb-invalid]');
      if (note) {
        note.textContent = x.message;
        note.hidden = false;
      }
    });
  }
  // The answer as it arrives.
  function show(r) {
    var node = document.createTextNode('\u2190 ');
    status.appendChild(node);
    function add(text) {
      node.data += text;
      status.scrollTop = status.scrollHeight;
    }
    if (!r.body || !r.body.getReader || typeof TextDecoder === 'undefined') {
      return r.text().then(function (text) { add(text + '\n'); });
    }
    var reader = r.body.getReader(), decoder = new TextDecoder();
    function pump() {
      return reader.read().then(function (part) {
        if (part.done) {
          add(decoder.decode() + '\n');
          return;
        }
        add(decoder.decode(part.value, {stream: true}));
        return pump();
      });
    }
    return pump();
  }
  outer.querySelector('[data-cmdweb-execute]').addEventListener('click', function () {
    var c = chosen();
    append('\u2192 ' + [c.words.join(' ')].concat(c.pairs.map(function (p) {
      return '--' + p[0] + '="' + p[1] + '"';
    })).join(' '));
    var body = c.pairs.map(function (p) {
      return encodeURIComponent(p[0]) + '=' + encodeURIComponent(p[1]);
    }).join('&');
    var headers = {'Content-Type': 'text/plain;charset=UTF-8'};
    headers['X-Cmdweb-Token'] = token;
    fetch(base() + c.words.map(encodeURIComponent).join('/'),
          {method: 'POST', headers: headers, body: body, cache: 'no-store'})
      .then(function (r) {
        if (r.status === 400 &&
            (r.headers.get('Content-Type') || '').indexOf('application/json') === 0) {
          return r.json().then(function (a) { invalid(a, c.boxes); });
        }
        return show(r);
      })
      .catch(function (e) { append('\u292c Failed communicating with server: ' + e); });
  });
})();
</script>
)";

// One command and, below it, its children.
const char kCommandTemplate[] =
    R"(<div class="cmdweb-command" data-cmdweb-name="{{.use}}"{{if .hidden}} hidden{{end}}>
<h2>{{.use}}</h2>
<p class="cmdweb-long">{{.long}}</p>
<ul class="flags">
{{range .flags}}<li><code data-name="{{.name}}">--{{.name}}=<textarea rows="{{.rows}}" spellcheck="false" autocomplete="off" aria-label="{{.name}}" class="{{.source}}" data-source="{{.source}}">
{{.value}}</textarea></code>
<span class="cmdweb-invalid" data-cmdweb-invalid hidden></span>
<blockquote>{{.usage}}</blockquote></li>
{{end}}</ul>
{{if .haschildren}}<select data-cmdweb-select autocomplete="off" aria-label="command under {{.use}}">
<option selected disabled>Select</option>
{{range .choices}}<option value="{{.use}}">{{.use}}</option>
{{end}}</select>
{{range .children}}{{template "command"}}{{end}}{{end}}</div>
)";

const char kText[] = "text/plain; charset=utf-8";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Compares without stopping at the first difference.
bool SameSecret(std::string_view given, std::string_view want) {
  if (given.size() != want.size() || want.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", kText);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A name as the terminal line shows it: as it is when plain, else quoted.
std::string ShownName(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  return plain ? name : base::Quote(name);
}

// A flag's usage text on the page: its lines without the indentation
// they carry in the command line's help.
std::string PageUsage(const std::string& usage) {
  std::istringstream in(usage);
  std::string out, line;
  while (std::getline(in, line)) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    size_t b = line.find_last_not_of(" \t");
    if (!out.empty()) out += '\n';
    out += line.substr(a, b - a + 1);
  }
  return out;
}

// Rows of a text box for a value: its lines, long ones wrapped at about 40
// characters, between 1 and 8.
int Rows(const std::string& value) {
  int rows = 0;
  size_t start = 0;
  while (true) {
    size_t nl = value.find('\n', start);
    size_t len = (nl == std::string::npos ? value.size() : nl) - start;
    rows += static_cast<int>(std::max<size_t>(1, (len + 39) / 40));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::clamp(rows, 1, 8);
}

// Text for a JSON answer: bytes that are not UTF-8 become U+FFFD.
std::string AsText(const std::string& s) {
  return nlohmann::json::parse(
             nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host.starts_with("127.");
}

}  // namespace

std::vector<Flag*> flagSetToSlice(std::vector<Flag*> flags) {
  flags.erase(
      std::remove_if(flags.begin(), flags.end(), [](const Flag* f) { return f->name() == "help"; }),
      flags.end());
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return flags;
}

bool notHelpCommand(const std::string& use) { return use != "help [command]"; }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view part =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(Unescape(part), "");
      } else {
        out.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (Status st = base::RandomBytes(buf.data(), buf.size()); !st.ok()) {
    base::Fatal("cmdweb: " + st.error().message());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// ---- Server ----

Server::Server() : token_(RandomHex(32)) {
  for (auto [name, text] : {std::pair<const char*, const char*>{"commands", kCommandsTemplate},
                            {"command", kCommandTemplate}}) {
    Status st = form_.Add(name, text);
    if (!st.ok()) base::Fatal(st.error().message());
  }
  http_.set_payload_max_length(size_t{1} << 20);
  http_.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}});
  http_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Check(req, res); });
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
  const std::string any = "[\\s\\S]*";
  http_.Get(any, h);
  http_.Post(any, h);
  http_.Put(any, h);
  http_.Patch(any, h);
  http_.Delete(any, h);
  http_.Options(any, h);
}

Server::~Server() { http_.stop(); }

std::string Server::PageURL() const {
  return "http://" + ServerAddress + "/?" + kTokenParam + "=" + token_;
}

void Server::HandleFunc(std::string path, Route route) {
  std::lock_guard<std::mutex> lock(routes_mu_);
  routes_[std::move(path)] = std::move(route);
}

std::unique_lock<std::mutex> Server::TryLockTree() {
  return std::unique_lock<std::mutex>(tree_mu_, std::try_to_lock);
}

void Server::AnswerBusy(httplib::Response& res) { Refuse(res, 409, kBusy); }

Status Server::Bind() {
  size_t colon = ServerAddress.rfind(':');
  int want = -1;
  if (colon != std::string::npos) {
    std::string p = ServerAddress.substr(colon + 1);
    if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit)) {
      want = std::stoi(p);
    }
  }
  if (want < 0 || want > 65535) {
    return Error("cmdweb: the address " + base::Quote(ServerAddress) + " has no port");
  }
  host_ = ServerAddress.substr(0, colon);
  errno = 0;
  int port = want;
  bool ok;
  if (want == 0) {
    port = http_.bind_to_any_port(host_);
    ok = port > 0;
  } else {
    ok = http_.bind_to_port(host_, want);
  }
  if (!ok) {
    int e = errno;
    std::string msg = "cmdweb: cannot listen on " + ServerAddress;
    if (e != 0) msg += ": " + std::error_code(e, std::system_category()).message();
    return Error(msg);
  }
  port_ = port;
  ServerAddress = host_ + ":" + std::to_string(port_);
  // The tree does not change while it is served.
  if (Root != nullptr) Root->InitDefaultHelpCmd();
  return base::Ok();
}

bool Server::Serve() {
  serving_ = true;
  bool ok = http_.listen_after_bind();
  serving_ = false;
  return ok;
}

void Server::Stop() {
  // A server asked to stop just as it starts serving would miss the request.
  for (int i = 0; i < 2000 && serving_ && !http_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_.stop();
}

void Server::Start() {
  Status st = Bind();
  if (st.ok() && !Serve()) st = Error("cmdweb: serving on " + ServerAddress + " failed");
  if (!st.ok()) {
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

bool Server::HostAllowed(std::string_view host) const {
  std::string port = ":" + std::to_string(port_);
  if (EqualFold(host, host_ + port)) return true;
  if (!IsLoopbackHost(host_)) return false;
  return EqualFold(host, "127.0.0.1" + port) || EqualFold(host, "localhost" + port);
}

httplib::Server::HandlerResponse Server::Check(const httplib::Request& req,
                                               httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (req.get_header_value_count("Host") != 1 || !HostAllowed(req.get_header_value("Host"))) {
    Refuse(res, 403, "cmdweb: refused: the Host header does not name this server");
    return HR::Handled;
  }
  size_t origins = req.get_header_value_count("Origin");
  if (origins > 1) {
    Refuse(res, 403, "cmdweb: refused: more than one Origin header");
    return HR::Handled;
  }
  if (origins == 1) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.starts_with("http://") || !HostAllowed(std::string_view(origin).substr(7))) {
      Refuse(res, 403, "cmdweb: refused: requests from other sites are not served");
      return HR::Handled;
    }
  }
  std::string given;
  if (req.get_header_value_count(kTokenHeader) == 1) {
    given = req.get_header_value(kTokenHeader);
  } else if (req.get_header_value_count(kTokenHeader) == 0 && req.path == "/" &&
             req.get_param_value_count(kTokenParam) == 1) {
    given = req.get_param_value(kTokenParam);
  }
  if (!SameSecret(given, token_)) {
    Refuse(res, 403, "cmdweb: refused: the request does not carry this server's token");
    return HR::Handled;
  }
  if (req.path.size() > 2048) {
    Refuse(res, 414, "cmdweb: the path is too long");
    return HR::Handled;
  }
  return HR::Unhandled;
}

void Server::handler(const httplib::Request& req, httplib::Response& res) {
  Route route;
  {
    std::lock_guard<std::mutex> lock(routes_mu_);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) route = it->second;
  }
  if (route) {
    route(req, res);
    return;
  }
  if (req.path == "/") {
    ServePage(res);
    return;
  }
  if (Root != nullptr && req.path.starts_with("/" + Root->use())) {
    RunCommand(req, res);
    return;
  }
  Refuse(res, 404, kNotFound);
}

void Server::ServePage(httplib::Response& res) {
  std::unique_lock<std::mutex> lock = TryLockTree();
  if (!lock.owns_lock()) return AnswerBusy(res);
  res.status = 200;
  if (HTML.set == nullptr) return;
  std::string nonce = RandomHex(16);
  std::string page;
  Status st = Render(page, nonce);
  if (!st.ok()) {
    res.status = 500;
    res.set_content(st.error().message(), kText);
    return;
  }
  std::string csp = "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                    nonce + "'; connect-src 'self'";
  if (!ServerAddress.empty()) csp += " http://" + ServerAddress;
  csp += "; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  res.set_header("Content-Security-Policy", csp);
  res.set_content(page, "text/html; charset=utf-8");
  if (OnPageServed) OnPageServed();
}

namespace {

// The answer of a running command: what it prints through the framework
// and the lines of the process log, written to the connection as they
// come. After the first failed write (the page went away) the rest is
// dropped; the command runs on.
class CommandAnswer {
 public:
  explicit CommandAnswer(httplib::DataSink& sink) : sink_(sink) {}
  void Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_ || text.empty()) return;
    if (!sink_.write(text.data(), text.size())) dead_ = true;
  }

 private:
  std::mutex mu_;
  httplib::DataSink& sink_;
  bool dead_ = false;
};

// An unbuffered stream buffer that hands every write to the answer.
class AnswerBuf : public std::streambuf {
 public:
  explicit AnswerBuf(CommandAnswer& a) : answer_(a) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    answer_.Write(std::string_view(&ch, 1));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    answer_.Write(std::string_view(p, static_cast<size_t>(n)));
    return n;
  }

 private:
  CommandAnswer& answer_;
};

}  // namespace

void Server::RunCommand(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> lock = TryLockTree();
  if (!lock.owns_lock()) return AnswerBusy(res);
  if (AllowCORS) res.set_header("Access-Control-Allow-Origin", "*");

  // The parameters: the query's, then those of a body in query form.
  std::vector<std::pair<std::string, std::string>> params(req.params.begin(), req.params.end());
  if (!req.body.empty() &&
      !req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    for (auto& p : ParseQuery(req.body)) params.push_back(std::move(p));
  }

  // The path after its "/": the root's word, then the command words.
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(req.path).substr(1);
  while (true) {
    size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string> args(parts.begin() + 1, parts.end());

  // Each parameter's first value sets the flag of that name (names the
  // command does not have change nothing). A value that its flag cannot
  // take is refused as the command line refuses it, and nothing is set.
  Command* cmd = Root->Find(args);
  std::vector<std::string> seen;
  std::vector<std::pair<Flag*, std::string>> sets;
  nlohmann::json invalid = nlohmann::json::array();
  std::string shown;
  for (const auto& [name, value] : params) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    shown += (shown.empty() ? "" : " ") + ShownName(name) + "=" + base::Quote(value);
    Flag* f = cmd != nullptr ? cmd->LookupFlag(name) : nullptr;
    if (f == nullptr) continue;
    Result<tovrautil::Value> v = tovrautil::ParseFlagText(value, f->kind());
    if (!v.ok()) {
      invalid.push_back(
          {{"name", name},
           {"message", AsText(tovrautil::InvalidFlagValue(*f, value, v.error()).message())}});
      continue;
    }
    sets.emplace_back(f, value);
  }
  if (!invalid.empty()) {
    res.status = 400;
    res.set_content(nlohmann::json{{"invalid", invalid}}.dump() + "\n", "application/json");
    return;
  }
  if (cmd != nullptr && NotFromForm) {
    if (std::string why = NotFromForm(*cmd); !why.empty()) {
      res.status = 200;
      res.set_content("Error: " + why + "\n", kText);
      return;
    }
  }
  for (auto& [f, value] : sets) (void)f->Set(value);
  std::string words;
  for (const std::string& p : parts) words += (words.empty() ? "" : " ") + ShownName(p);
  std::string line = "Executing: [" + words + "] [" + shown + "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // The command runs once the answer's head is sent, on this request's
  // task, holding the tree until it ends.
  auto held = std::make_shared<std::unique_lock<std::mutex>>(std::move(lock));
  res.status = 200;
  res.set_chunked_content_provider(kText, [this, held, args](size_t, httplib::DataSink& sink) {
    CommandAnswer answer(sink);
    AnswerBuf buf(answer);
    std::ostream out(&buf);
    Root->SetOut(&out);
    base::SetLogTap([&answer](std::string_view l) { answer.Write(l); });
    (void)Root->Execute(args);
    if (CommandEnded) CommandEnded();
    base::SetLogTap(nullptr);
    Root->SetOut(nullptr);
    // Free before the answer ends: a request sent once it has arrived
    // finds the tree free.
    held->unlock();
    sink.done();
    return true;
  });
}

Data Server::CommandData(Command& cmd) const {
  Data::List flags;
  auto add = [&](const std::vector<Flag*>& list) {
    for (Flag* f : flagSetToSlice(list)) {
      std::string value = FlagText ? FlagText(*f) : f->ValueText();
      std::string source = FlagSource ? FlagSource(*f) : (f->changed() ? "user" : "");
      Data d;
      d.Set("name", f->name())
          .Set("source", source)
          .Set("value", value)
          .Set("rows", std::to_string(Rows(value)))
          .Set("usage", PageUsage(f->usage()));
      flags.push_back(std::move(d));
    }
  };
  add(cmd.PersistentFlags());
  add(cmd.LocalFlags());
  Data::List choices, children;
  for (Command* c : cmd.children()) {
    if (notHelpCommand(c->use())) choices.push_back(Data().Set("use", c->use()));
    children.push_back(CommandData(*c));
  }
  Data d;
  d.Set("use", cmd.use())
      .Set("long", cmd.long_text())
      .Set("hidden", cmd.parent() != nullptr)
      .Set("flags", std::move(flags))
      .Set("haschildren", !cmd.children().empty())
      .Set("choices", std::move(choices))
      .Set("children", std::move(children));
  return d;
}

Status Server::Render(std::string& out, const std::string& nonce) {
  if (Root == nullptr) return Error("cmdweb: the server has no command tree");
  Root->InitDefaultHelpCmd();
  Data d;
  d.Set("root", Root->use())
      .Set("address", ServerAddress.empty() ? "/" : ServerAddress)
      .Set("token", token_)
      .Set("nonce", nonce)
      .Set("tree", Data::List{CommandData(*Root)});
  std::string form;
  TOVRA_RETURN_IF_ERROR(form_.Execute("commands", d, form));
  if (HTML.set == nullptr) {
    out += form;
    return base::Ok();
  }
  Data page;
  page.Set("form", Markup{form}).Set("nonce", nonce).Set("token", token_);
  return HTML.set->Execute(HTML.name, page, out);
}

}  // namespace tovra::cmdweb
