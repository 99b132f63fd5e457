#pragma once
// Runs a program as a user would for the program's end-to-end tests: in a
// given directory, with a clean environment and a hard time limit, and
// returns its exit status and what it printed (Exec, or Spawn and later
// Wait for a program to be watched while it runs). Standard output and error go
// to temporary files outside the working directory, so a test can check
// that a run leaves nothing behind there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"  // ReadFile

namespace tovra::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out, err;
};

struct ExecOptions {
  std::vector<std::string> env;  // besides PATH and HOME (HOME is cwd)
  bool search = false;           // look prog up in the caller's PATH
  int limit_seconds = 90;        // then the program is killed and the test fails

  ExecOptions& Env(std::vector<std::string> e) {
    env = std::move(e);
    return *this;
  }
  ExecOptions& Search() {
    search = true;
    return *this;
  }
  ExecOptions& Limit(int seconds) {
    limit_seconds = seconds;
    return *this;
  }
};

// A program started by Spawn; Wait collects it.
struct Running {
  pid_t pid = -1;
  std::string prog, out_path, err_path;
  std::chrono::steady_clock::time_point deadline;
};

inline Running Spawn(const std::string& prog, std::vector<std::string> args, const std::string& cwd,
                     ExecOptions opts = {}) {
  char out_tmpl[] = "/tmp/tovra_exec_out_XXXXXX", err_tmpl[] = "/tmp/tovra_exec_err_XXXXXX";
  int o = mkstemp(out_tmpl), e = mkstemp(err_tmpl);
  if (o < 0 || e < 0) {
    ADD_FAILURE() << "cannot make temporary output files";
    return {};
  }
  std::vector<std::string> env = opts.env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (opts.search && path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + cwd);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    std::vector<char*> argv, envp;
    std::string p = prog;
    argv.push_back(p.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (opts.search) {
      execvpe(p.c_str(), argv.data(), envp.data());
    } else {
      execve(p.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  close(o);
  close(e);
  return Running{pid, prog, out_tmpl, err_tmpl,
                 std::chrono::steady_clock::now() + std::chrono::seconds(opts.limit_seconds)};
}

// Whether the program has not ended yet (without collecting it).
inline bool StillRunning(const Running& r) {
  siginfo_t info{};
  return waitid(P_PID, r.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Waits (up to 10 s) until the program blocks SIGINT, as a program that
// waits for its signals on a thread of its own does once it has set that up.
inline void WaitUntilSignalsAreHandled(const Running& r) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream status("/proc/" + std::to_string(r.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0 &&
          (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ull << (SIGINT - 1))) != 0) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline Outcome Wait(const Running& run) {
  Outcome r;
  if (run.pid < 0) return r;
  int wstatus = 0;
  while (true) {
    if (waitpid(run.pid, &wstatus, WNOHANG) == run.pid) break;
    if (std::chrono::steady_clock::now() > run.deadline) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &wstatus, 0);
      ADD_FAILURE() << run.prog << " did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = ReadFile(run.out_path);
  r.err = ReadFile(run.err_path);
  std::filesystem::remove(run.out_path);
  std::filesystem::remove(run.err_path);
  return r;
}

inline Outcome Exec(const std::string& prog, std::vector<std::string> args, const std::string& cwd,
                    ExecOptions opts = {}) {
  return Wait(Spawn(prog, std::move(args), cwd, std::move(opts)));
}

}  // namespace tovra::testing
