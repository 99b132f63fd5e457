#pragma once
// The web form of a command tree: a page that lists every command with its
// flags, lets the user choose a command, edit the flag values and run it,
// and shows the text that the command framework printed for it. Commands
// run inside this process, on the task that serves the request.
//
// Routes: "/" the page; "/" + the root's name [+ "/" + command words] runs
// that command with the request's parameters as flag values (query, or a
// body in query form); routes added with HandleFunc; anything else 404.
//
// A command's answer is what it printed, the process log included, sent
// as it is printed (a chunked answer). A parameter whose value its flag
// cannot take runs nothing: the answer is status 400 with the JSON object
// {"invalid": [{"name": flag, "message": the command line's message}]},
// which the page shows beside each input. The page sends only the flags
// whose inputs are marked "user" (typed on the page, or set before).
//
// The server answers only its owner. Every request must
//   - name the server in its Host header: its own address, or localhost or
//     127.0.0.1 with its port when it listens on a loopback address (a page
//     of another site that rebinds its name to this address fails here);
//   - carry no Origin header other than those addresses over http (a page
//     of another site cannot make the user's browser drive the form);
//   - carry the server's token, 256 random bits made when the server is:
//     the page in its query parameter "token", every other route in the
//     header X-Cmdweb-Token (which the page's script sends).
// Otherwise the answer is 403 and nothing runs. The command tree, its
// flags and whatever the commands read are used by one request at a time:
// a request that needs them while another holds them is answered 409
// "another command is running" at once.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/httpserver.h"
#include "cmdweb/template.h"
#include "tovrautil/command.h"

namespace tovra::cmdweb {

using tovrautil::Command;
using tovrautil::Flag;

inline constexpr const char* kTokenHeader = "X-Cmdweb-Token";
inline constexpr const char* kTokenParam = "token";
inline constexpr const char* kBusy = "another command is running";
inline constexpr const char* kNotFound = "404 Page not Found";

// The flags of a set in ascending byte order of their names, without the
// flag "help".
std::vector<Flag*> flagSetToSlice(std::vector<Flag*> flags);
// False only for the framework's help command.
bool notHelpCommand(const std::string& use);

// A page around the form: the template set and the name of the template
// to render. Its data: "form" (the form, as markup), "nonce" (for its own
// script and style elements), "token" (for its own requests).
struct PageTemplate {
  const Templates* set = nullptr;
  std::string name;
};

// Splits query text (name=value pairs joined by "&", percent-encoded, "+"
// for a blank) into its pairs in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text);

class Server {
 public:
  // Makes the token; a system without random numbers ends the program.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Command* Root = nullptr;
  // host:port where the server listens; port 0 takes a free port (Bind
  // writes the port taken back here).
  std::string ServerAddress;
  // Command replies carry "Access-Control-Allow-Origin: *" (the Host,
  // Origin and token checks still apply).
  bool AllowCORS = false;
  // The page around the form, or none (the form alone is then rendered,
  // and "/" answers nothing).
  PageTemplate HTML;
  // The text shown in a flag's input; the flag's own text when unset.
  std::function<std::string(const Flag&)> FlagText;
  // Where a flag's value comes from, as the class of its input: "user" (set
  // explicitly), "file" (the configuration file) or "" (the default).
  // Unset: "user" for a flag set explicitly, else "".
  std::function<std::string(const Flag&)> FlagSource;
  // Why a command may not run from the form ("" when it may); the answer is
  // then "Error: " and the reason, and nothing runs.
  std::function<std::string(const Command&)> NotFromForm;
  // Called once a command run from the form has ended, before the next can
  // begin.
  std::function<void()> CommandEnded;
  // Called after each answer with the page.
  std::function<void()> OnPageServed;

  const std::string& Token() const { return token_; }
  int Port() const { return port_; }
  // The page's address with the token: http://host:port/?token=...
  std::string PageURL() const;

  // A route for one exact path, served once a request passed the checks.
  // May be added while the server serves.
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;
  void HandleFunc(std::string path, Route route);
  // The command tree for one request: a held lock, or an unheld one when
  // another request holds it (answer with AnswerBusy).
  std::unique_lock<std::mutex> TryLockTree();
  static void AnswerBusy(httplib::Response& res);

  // Binds ServerAddress.
  Status Bind();
  // Serves until Stop; false when listening failed.
  bool Serve();
  void Stop();
  // Binds and serves; when either fails, prints the failure as one line
  // on standard output and returns.
  void Start();

  // The form, inside the page when HTML is set. nonce goes into the
  // script and style elements.
  Status Render(std::string& out, const std::string& nonce);

  // Routing of the page and the command route (and 404).
  void handler(const httplib::Request& req, httplib::Response& res);

 private:
  httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res);
  bool HostAllowed(std::string_view host) const;
  void RunCommand(const httplib::Request& req, httplib::Response& res);
  void ServePage(httplib::Response& res);
  Data CommandData(Command& cmd) const;

  base::HTTPServer http_;
  std::string token_;
  std::string host_;
  int port_ = 0;
  std::mutex routes_mu_;  // guards routes_
  std::map<std::string, Route> routes_;
  std::mutex tree_mu_;
  std::atomic<bool> serving_{false};
  Templates form_;
};

// Hex text of n random bytes from the system.
std::string RandomHex(size_t bytes);

}  // namespace tovra::cmdweb
