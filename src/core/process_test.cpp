/*
 * Runs real child processes, mainly small shell scripts, and checks what the launcher reports and
 * what it leaves behind: exit status, output, time limits, cancellation, environment, signals and
 * surviving descendants. Scripts hand facts back through files in a temporary folder, often the
 * pid of a grandchild, and the polling helpers wait for those files before a test looks at /proc.
 * Some tests change process-wide state such as PATH, the working folder, descriptor 0 or signal
 * handling and restore it before they check results, so they must not run beside other tests in
 * the same process.
 */
#include "core/process.h"

#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using talvenor::testing::TempDir;

// True while `pid` names a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // The command name stands in parentheses and may itself contain spaces or a ')', so only the
  // last ')' is a sure anchor. The state letter comes two characters after it, as in "812 (sleep)
  // S 1".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 5 ms until the process is gone or the limit has passed. Signals take effect
// asynchronously, so a killed grandchild can still show in /proc for a moment after run_process
// has returned.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits about ten seconds at most (2000 tries, 5 ms apart) for a script to write its pid. The
// final newline from echo marks a complete write; without that test a half-written number could be
// parsed. Gives -1 when no complete line turns up, so callers check for a positive pid first.
pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 2000; ++i) {
    auto text = read_file_if_exists(p);
    if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

TEST(RunProcess, ExitCodesAndSignals) {
  // Exactly one of exit_code and signal is set in each case. returncode folds the two into one
  // number, with a death by signal as the negative signal number: SIGTERM gives -15.
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> exit_code;
    std::optional<int> signal;
    int returncode;
  };
  const Case cases[] = {
      {{"true"}, 0, {}, 0},
      {{"false"}, 1, {}, 1},
      {{"/bin/sh", "-c", "exit 42"}, 42, {}, 42},
      {{"/bin/sh", "-c", "kill -TERM $$"}, {}, SIGTERM, -SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv, 10s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.signal, c.signal) << c.argv.back();
    EXPECT_EQ(r.returncode(), c.returncode) << c.argv.back();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ok(), c.returncode == 0);
  }
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  // printf reuses its format for each remaining argument, so every argument comes back followed by
  // '|'. A shell in between would have expanded $(id) and *.
  auto r = run_process({"printf", "%s|", "a b", "$(id)", "; rm -rf /", "*"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$(id)|; rm -rf /|*|");
}

TEST(RunProcess, MergesStdoutAndStderrInOrder) {
  // The order can hold only if both streams share one pipe; with two pipes the reader could not
  // tell which line was written first.
  auto r = run_process({"/bin/sh", "-c", "echo one; echo two >&2; echo three"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunProcess, ChildInheritsOnlyStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // The copy gets a fixed number that the shell probe can name. dup2 leaves close-on-exec off, so
  // a child would inherit descriptor 57 unless the launcher closes it.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  const std::string probe = "if [ -e /dev/fd/57 ]; then echo open; else echo closed; fi";
  auto r = run_process({"/bin/sh", "-c", probe});
  EXPECT_EQ(r.output, "closed\n");

  TempDir d;
  auto out = d.path() / "out";
  // The script writes under a temporary name and then renames, so the polling loop below finds
  // either no file or a complete one.
  launch_detached({"/bin/sh", "-c", probe + " > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", out.string()});
  std::optional<std::string> text;
  // The condition also does the assignment: the loop ends as soon as the file can be read, or
  // after about ten seconds with `text` still empty, which fails the comparison.
  for (int i = 0; i < 2000 && !(text = read_file_if_exists(out)); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(text, "closed\n");
  ::close(57);
}

TEST(RunProcess, BoundsCapturedOutput) {
  ProcessOptions o;
  o.max_output_bytes = 1000;
  // 200000 bytes are more than a default Linux pipe holds, so head could not finish unless the
  // runner kept reading after its 1000 bytes were full.
  auto r = run_process({"/bin/sh", "-c", "head -c 200000 /dev/zero; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);  // the child was drained, not blocked
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.output_truncated);
}

TEST(RunProcess, CapturesStandardErrorApartWhenAsked) {
  ProcessOptions o;
  o.separate_error = true;
  auto r = run_process({"/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 4"}, o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.output, "out1\nout2\n");
  EXPECT_EQ(r.error_output, "err1\nerr2\n");

  // Both streams are drained while the child runs (neither pipe fills up and
  // blocks it) and each is bounded on its own.
  o.max_output_bytes = 1000;
  // Standard error is filled first: a runner that read standard output to its end before turning
  // to the other pipe would hang here.
  r = run_process({"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; head -c 300000 /dev/zero; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_EQ(r.error_output.size(), 1000u);
  EXPECT_TRUE(r.output_truncated);
  EXPECT_TRUE(r.error_truncated);

  // Merged by default: nothing lands apart.
  auto merged = run_process({"/bin/sh", "-c", "echo a >&2"}, 10s);
  EXPECT_EQ(merged.output, "a\n");
  EXPECT_EQ(merged.error_output, "");
}

TEST(FindProgramAbsolute, PassesOverEmptyAndRelativePathEntries) {
  TempDir d;
  const fs::path abs_dir = d.path() / "abs";
  const fs::path rel_dir = d.path() / "rel";
  fs::create_directories(abs_dir);
  fs::create_directories(rel_dir);
  auto make_tool = [](const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  make_tool(rel_dir / "talvenor-probe-tool");
  make_tool(d.path() / "talvenor-probe-tool");  // in the working folder (an empty entry)
  // Copied into a string below, because a later setenv may invalidate the pointer that getenv
  // returned.
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  const fs::path old_cwd = fs::current_path();
  // Empty and relative PATH entries resolve against the working folder, so from here on "::rel:"
  // reaches both tools made above.
  fs::current_path(d.path());
  ::setenv("PATH", ("::rel:" + abs_dir.string()).c_str(), 1);
  const bool plain_finds_it = find_program("talvenor-probe-tool").has_value();
  // Asked before the absolute folder holds the tool, so a hit could come only from an entry that
  // has to be passed over.
  const auto missing = find_program_absolute("talvenor-probe-tool");
  make_tool(abs_dir / "talvenor-probe-tool");
  const auto found = find_program_absolute("talvenor-probe-tool");
  // This names a file that exists relative to the working folder, yet a name with a slash is not
  // accepted as an absolute find.
  const auto with_slash = find_program_absolute("abs/talvenor-probe-tool");
  ::setenv("PATH", saved.c_str(), 1);
  // PATH and the working folder are back in place before the first assertion, since a failed
  // ASSERT returns from the test at once.
  fs::current_path(old_cwd);

  EXPECT_TRUE(plain_finds_it);  // the plain search takes the working folder
  EXPECT_FALSE(missing);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, abs_dir / "talvenor-probe-tool");
  EXPECT_FALSE(with_slash);
  EXPECT_FALSE(find_program_absolute(""));
}

TEST(RunProcess, EnvironmentWorkingFolderAndInput) {
  TempDir d;
  ProcessOptions o;
  // `env` replaces the inherited environment as a whole, which is why HOME shows as unset, and
  // `env_overrides` is then laid on top of it.
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}};
  o.env_overrides = {{"EXTRA", "x y"}};
  o.cwd = d.path();
  o.input = "from stdin";
  auto r = run_process({"/bin/sh", "-c", "echo \"$ONLY $EXTRA ${HOME-unset}\"; pwd; cat"}, o);
  ASSERT_TRUE(r.ok()) << r.output;
  // The shell's pwd yields the real path here, so the expected text is made canonical in case the
  // temporary folder lies behind a symbolic link. cat adds no newline of its own after the input.
  EXPECT_EQ(r.output, "1 x y unset\n" + fs::canonical(d.path()).string() + "\nfrom stdin");

  // Without input the child reads /dev/null, so it cannot hang on stdin.
  auto r2 = run_process({"cat"}, 10s);
  EXPECT_TRUE(r2.ok());
  EXPECT_EQ(r2.output, "");
}

// A child given our environment does not get the secrets we read from it,
// unless the call site hands one over by name.
TEST(RunProcess, AnInheritedEnvironmentCarriesNoSecret) {
  // Keeps the variables set until the test ends. Each value starts with "secret-", so one search
  // through the child's output finds a leak under whatever name.
  std::vector<std::unique_ptr<talvenor::testing::ScopedEnv>> set;
  for (const std::string_view name : SECRET_ENV_VARS)
    set.push_back(std::make_unique<talvenor::testing::ScopedEnv>(std::string(name), "secret-" + std::string(name)));
  // The settings read a DURER_ name in any case, so any spelling is a secret too.
  talvenor::testing::ScopedEnv lower("durer_hardware_wallet_pin", "secret-lower");
  talvenor::testing::ScopedEnv mixed("Durer_Pwm_Internal_Token", "secret-mixed");
  talvenor::testing::ScopedEnv plain("TALVENOR_PLAIN_VALUE", "kept");
  auto r = run_process({"/usr/bin/env"}, 10s);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output.find("secret-"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("TALVENOR_PLAIN_VALUE=kept\n"), std::string::npos) << r.output;

  ProcessOptions o;
  o.env_overrides = {{"DURER_HARDWARE_PIN", "handed-over"}};
  auto given = run_process({"/usr/bin/env"}, o);
  ASSERT_TRUE(given.ok()) << given.output;
  EXPECT_NE(given.output.find("DURER_HARDWARE_PIN=handed-over\n"), std::string::npos) << given.output;
  // The value handed over lacks the "secret-" prefix, so this search still shows that the other
  // variables were held back.
  EXPECT_EQ(given.output.find("secret-"), std::string::npos) << given.output;
}

TEST(RunProcess, InheritedStandardInputKeepsTheChildInOurGroup) {
  // Our standard input becomes a pipe for the test's length.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Keeps the original standard input so that it can be put back after the run.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  ::close(pipe_fds[0]);
  // Six bytes fit into the pipe's buffer, so the write does not block although nobody reads yet.
  // Closing the write end afterwards gives cat its end of file.
  ASSERT_EQ(::write(pipe_fds[1], "typed\n", 6), 6);
  ::close(pipe_fds[1]);
  ProcessOptions o;
  o.inherit_stdin = true;
  o.timeout = 10s;
  // Field 5 of /proc/<pid>/stat is the process group. Cutting at spaces works because the command
  // name, sh, contains none. A value equal to our getpgrp() shows that the child was not moved to
  // a group of its own.
  auto r = run_process({"/bin/sh", "-c", "cat; cut -d' ' -f5 /proc/$$/stat"}, o);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "typed\n" + std::to_string(::getpgrp()) + "\n");

  // The time limit still ends the child.
  ProcessOptions slow;
  slow.inherit_stdin = true;
  slow.timeout = 200ms;
  slow.kill_grace = 200ms;
  auto t = run_process({"sleep", "5"}, slow);
  EXPECT_TRUE(t.timed_out);
  EXPECT_LT(t.elapsed, 3s);
}

TEST(RunProcess, MissingProgramOrEmptyArgvThrows) {
  try {
    run_process({"/nonexistent/talvenor-no-such-program"});
    FAIL();
  } catch (const ProcessError& e) {
    // The failed start reaches the caller as an errno value in the exception rather than as a
    // shell-style exit code such as 127.
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("talvenor-no-such-program"), std::string::npos);
  }
  EXPECT_THROW(run_process({"talvenor-no-such-program-on-path"}), ProcessError);
  // An empty argv is a caller's mistake and is told apart by its exception type from a program
  // that cannot be started.
  EXPECT_THROW(run_process(std::vector<std::string>{}), std::invalid_argument);
  EXPECT_FALSE(find_program("talvenor-no-such-program-on-path"));
  EXPECT_TRUE(find_program("sh"));
}

TEST(RunProcess, TimeoutKillsWholeGroupIncludingGrandchild) {
  TempDir d;
  auto pidfile = d.path() / "gc.pid";
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open too: the runner must not wait
  // for it.
  // Long enough for a loaded machine to start the shell and let it echo before the time-out.
  auto r = run_process({"/bin/sh", "-c", "sleep 60 & echo $! > \"$1\"; echo started; wait", "sh", pidfile.string()},
                       1500ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // This script sets no trap, so TERM alone ends the shell.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t gc = read_pid(pidfile);
  ASSERT_GT(gc, 0);
  // The sleep would last 60 seconds, far longer than wait_gone allows, so it can only be gone in
  // time if the signal went to the whole group.
  EXPECT_TRUE(wait_gone(gc)) << "grandchild " << gc << " survived";
}

TEST(RunProcess, TimeoutEscalatesToSigkillWhenTermIsIgnored) {
  TempDir d;
  auto pidfile = d.path() / "gc.pid";
  ProcessOptions o;
  o.timeout = 1500ms;  // the shell sets its trap before the TERM, even on a loaded machine
  o.kill_grace = 200ms;
  auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across fork and exec, so the sleep does not react to TERM
  // either and both processes need the KILL.
  auto r = run_process({"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$1\"; wait", "sh", pidfile.string()}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t gc = read_pid(pidfile);
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(wait_gone(gc));
}

TEST(RunProcess, CancelEndsTheWholeGroupAtOnceAndACancelBeforeTheStartRunsNothing) {
  TempDir d;
  auto pidfile = d.path() / "gc.pid";
  std::stop_source stop;
  ProcessOptions o;
  o.cancel = stop.get_token();
  o.kill_grace = 200ms;
  // Far longer than the test should take, so an early end can come only from the cancel.
  o.timeout = 60s;
  std::thread canceller([&] {
    // Once the grandchild is known, the whole tree is running.
    (void)read_pid(pidfile);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$1\"; wait", "sh", pidfile.string()}, o);
  // Joined before the assertions: returning from a failed ASSERT with the thread still joinable
  // would terminate the whole test program.
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.signal, SIGKILL);  // TERM ignored: KILL after the grace
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t gc = read_pid(pidfile);
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(wait_gone(gc));

  auto marker = d.path() / "ran";
  // A stop request cannot be taken back, so reusing `o` gives a run that is cancelled before it
  // begins. The absent marker file shows that the script never ran.
  auto before = run_process({"/bin/sh", "-c", "touch \"$1\"", "sh", marker.string()}, o);
  EXPECT_TRUE(before.cancelled);
  EXPECT_FALSE(before.exit_code);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcess, ChildExitDoesNotWaitForBackgroundGrandchild) {
  TempDir d;
  auto pidfile = d.path() / "gc.pid";
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and holds it open. Waiting for end of file would
  // take 60 seconds, so the shell's own exit must end the run.
  auto r = run_process({"/bin/sh", "-c", "sleep 60 & echo $! > \"$1\"; echo done", "sh", pidfile.string()});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t gc = read_pid(pidfile);
  // read_pid may return -1, and kill with -1 would signal every process we have permission to
  // signal.
  if (gc > 0) ::kill(gc, SIGKILL);
}

TEST(LaunchDetached, RunsInOwnSessionAndLeavesNoZombie) {
  TempDir d;
  auto out = d.path() / "out";
  // Writes its pid and its session id (field 6 of /proc/<pid>/stat).
  pid_t pid = launch_detached(
      {"/bin/sh", "-c", "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh",
       out.string()});
  ASSERT_GT(pid, 0);
  // Not our child: waitpid finds nothing to reap.
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  // ECHILD means that the pid is no child of ours, running or dead, so it can leave no zombie with
  // us.
  EXPECT_EQ(errno, ECHILD);
  std::optional<std::string> text;
  for (int i = 0; i < 2000 && !(text = read_file_if_exists(out)); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(text);
  auto space = text->find(' ');
  EXPECT_EQ(text->substr(0, space), std::to_string(pid));
  // The text is "pid session" and a newline, at which stoi stops.
  EXPECT_NE(std::stoi(text->substr(space + 1)), ::getsid(0)) << "detached child shares our session";
}

// The SIGPIPE disposition and blocked-signal mask that `status` (the text of
// /proc/<pid>/status) shows: {SIGPIPE ignored, any signal blocked}.
std::pair<bool, bool> sigpipe_ignored_and_any_blocked(const std::string& status) {
  // Reads the hexadecimal mask after "name:". A missing field yields all bits set, which counts as
  // ignored and blocked, so a check on a child fails instead of passing by accident.
  auto field = [&](const std::string& name) -> unsigned long long {
    auto at = status.find(name + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
  };
  // Bit n - 1 stands for signal n. SIGPIPE is 13 on Linux, so a SigIgn of 0x1000 shifted right by
  // 12 gives 1.
  return {(field("SigIgn") >> (SIGPIPE - 1)) & 1, field("SigBlk") != 0};
}

// The agent ignores SIGPIPE and its console modes block SIGTERM/SIGINT;
// neither may reach a child, or `sh -c 'cmd | head -1'` and a child's own
// Ctrl+C would behave differently under the agent.
TEST(ChildSignals, ChildrenStartWithDefaultSigpipeAndNothingBlocked) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &old_mask), 0);

  // A signal mask belongs to a thread, so the calling thread's own status is read. The file must
  // be read while the altered handling is still in force.
  const auto ours = sigpipe_ignored_and_any_blocked(*read_file_if_exists("/proc/thread-self/status"));
  // Each child reads its own status (a shell would show the mask it uses
  // around its own children instead).
  ProcessResult r = run_process({"cat", "/proc/self/status"}, 10s);
  TempDir d;
  const fs::path out = d.path() / "status";
  pid_t pid = launch_detached({"cp", "/proc/self/status", out.string()});
  const fs::path foreground_out = d.path() / "foreground";
  const int foreground_rc = run_foreground({"cp", "/proc/self/status", foreground_out.string()});
  std::optional<std::string> detached;
  for (int i = 0; i < 2000; ++i) {
    detached = read_file_if_exists(out);
    // The file can appear before cp has finished. This line comes after the signal fields in a
    // status file, so its presence shows that they have arrived.
    if (detached && detached->find("nonvoluntary_ctxt_switches") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // Checked only now, after the mask and the handler have been restored. It proves that the
  // children had something to inherit; without it the checks below could pass for the wrong
  // reason.
  EXPECT_EQ(ours, std::make_pair(true, true)) << "the test's own set-up";
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(sigpipe_ignored_and_any_blocked(r.output), std::make_pair(false, false)) << r.output;
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(detached);
  EXPECT_EQ(sigpipe_ignored_and_any_blocked(*detached), std::make_pair(false, false)) << *detached;
  ASSERT_EQ(foreground_rc, 0);
  const auto foreground = read_file_if_exists(foreground_out);
  ASSERT_TRUE(foreground);
  EXPECT_EQ(sigpipe_ignored_and_any_blocked(*foreground), std::make_pair(false, false)) << *foreground;
}

TEST(LaunchDetached, MissingProgramThrows) {
  EXPECT_THROW(launch_detached({"/nonexistent/talvenor-no-such-program"}), ProcessError);
  TempDir d;
  auto file = d.path() / "not-executable";
  // Mode 0644 has no execute bit, so the launch must fail although the file exists.
  atomic_write(file, "#!/bin/sh\n", mode_t{0644});
  EXPECT_THROW(launch_detached({file.string()}), ProcessError);
}


TEST(RunProcess, StreamingDeliversBoundedChunksInOrder) {
  ProcessOptions o;
  std::string seen;
  std::size_t biggest = 0, calls = 0;
  o.on_output = [&](std::string_view chunk) {
    seen.append(chunk);
    biggest = std::max(biggest, chunk.size());
    ++calls;
  };
  auto r = run_process({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo err >&2"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // With a callback set the text goes there alone, and `output` stays empty.
  EXPECT_TRUE(r.output.empty());
  EXPECT_EQ(seen, std::string(100000, 'a') + "err\n");
  EXPECT_LE(biggest, 4096u);
  // 100000 letters and "err\n" make 100004 bytes, and 100004 / 4096 is about 24.4, so chunks of at
  // most 4096 bytes need 25 calls or more.
  EXPECT_GE(calls, 25u);
}

TEST(RunProcess, StreamingCallbackErrorKillsTheGroupAndIsRethrown) {
  ProcessOptions o;
  o.on_output = [](std::string_view) { throw std::runtime_error("enough"); };
  auto start = std::chrono::steady_clock::now();
  // Both sleeps would last 30 seconds, so a return within 10 shows that the exception thrown on
  // the first chunk ended the run.
  EXPECT_THROW(run_process({"sh", "-c", "echo hi; sleep 30 & sleep 30"}, o), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, StreamingTimeLimitEndsAChildWhoseChildHoldsThePipe) {
  ProcessOptions o;
  o.timeout = 1500ms;  // the shell's first line arrives first, even on a loaded machine
  o.kill_grace = 0ms;
  std::string seen;
  o.on_output = [&](std::string_view c) { seen.append(c); };
  auto start = std::chrono::steady_clock::now();
  // The subshell exits at once and leaves its sleep behind, holding the pipe. A non-interactive
  // shell starts no new process groups, so that sleep stays in the group that the time limit ends.
  auto r = run_process({"sh", "-c", "echo 5%; (sleep 30 &); sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(seen, "5%\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace talvenor::core
