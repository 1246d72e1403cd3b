#include "tools/bridge_hid_tools.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>

#include "platform/std_streams.h"
#include "tools/test_adv_stream_longrun.h"
#include "tools/test_durer_repro.h"

namespace talvenor::tools::bridge_hid_tools {

namespace {

constexpr const char* STREAM_TOOLS[] = {"test-adv-stream", "test-adv-stream-longrun", "test-durer-repro"};

adv_stream::StreamEnv stream_env(const ToolsEnv& env) {
  adv_stream::StreamEnv s{env.backend, env.clock, env.sleeper};
  s.interrupted = env.interrupted;
  s.read_slice = std::min(env.read_slice, std::chrono::milliseconds(500));
  s.drain_read = env.drain_read;
  s.channel = env.channel;
  s.device_tree = env.device_tree;
  return s;
}

}  // namespace

bool wants_interrupt(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') continue;
    return std::find(std::begin(STREAM_TOOLS), std::end(STREAM_TOOLS), a) != std::end(STREAM_TOOLS);
  }
  return false;
}

int run(const std::vector<std::string>& args, const ToolsEnv& env) {
  CLI::App app{"Bridge HID test tools", PROGRAM};
  app.require_subcommand(1);

  read_ble_adv::Options ring;
  bool no_info = false;
  int info_ins = devices::INS::ADV_RING_INFO;
  auto* ring_cmd = app.add_subcommand("read-ble-adv", "poll a bridge's advertisement ring");
  ring_cmd->add_option("--info-ins", info_ins, "instruction of the INFO request (default 110)");
  ring_cmd->add_flag("--no-info", no_info, "skip the INFO request");
  ring_cmd->add_option("--read-ins", ring.read_ins, "instruction of the READ requests (default 111)");
  ring_cmd->add_option("--reset-ins", ring.reset_ins, "instruction of the RESET request (default 112)");
  ring_cmd->add_option("--start-seq", ring.start_seq, "ring sequence number of the first READ (default 0)")
      ->check(CLI::Range(0LL, 4294967295LL));
  ring_cmd->add_option("--max-entries", ring.max_entries, "summaries per READ, 1..4 (default 4)");
  ring_cmd->add_option("--filter-name", ring.filter_name, "only addresses whose name matches this regex (any case)");
  ring_cmd->add_flag("--reset-first", ring.reset_first, "send RESET before INFO");
  ring_cmd->add_option("--max-reads", ring.max_reads, "READ requests per cycle (default 16)");
  ring_cmd->add_flag("--prefixed-len", ring.prefixed_len, "READ payloads carry a length prefix");
  ring_cmd->add_option("--prefixed-len-bytes", ring.prefixed_len_bytes, "width of that prefix, 1 or 2 (default 1)");
  ring_cmd->add_flag("--len-be", ring.len_be, "a two-byte prefix is big-endian");
  ring_cmd->add_flag("--log-ads", ring.log_ads, "one line per advertisement, its data fetched each time");
  ring_cmd->add_flag("--verbose", ring.verbose, "print each decoded reply and failed data fetches");
  ring_cmd->add_flag("--raw", ring.raw, "verbose replies as raw hex");
  ring_cmd->add_flag("--fetch-payloads", ring.fetch_payloads, "fetch each new advertisement's data once");
  ring_cmd->add_option("--top", ring.top, "addresses listed in a summary (default 20)");
  ring_cmd->add_option("--interval", ring.interval, "seconds between cycles (default 0.5)");

  adv_stream::SmokeOptions smoke;
  auto* smoke_cmd = app.add_subcommand("test-adv-stream", "short check that the bridge pushes advertisement packets");
  smoke_cmd->add_option("--seconds", smoke.seconds, "how long to listen for stream packets");

  adv_stream::LongRunOptions longrun;
  auto* longrun_cmd = app.add_subcommand("test-adv-stream-longrun", "soak test of the advertisement stream");
  longrun_cmd->add_option("--duration-seconds", longrun.duration_seconds, "total runtime; default 3600 = 1h");
  longrun_cmd->add_option("--report-interval", longrun.report_interval, "print a CSV-style stats row every N seconds");
  longrun_cmd->add_option("--no-data-warn-seconds", longrun.no_data_warn_seconds,
                          "warn if no stream packets arrive for this many seconds");

  adv_stream::ReproOptions repro;
  auto* repro_cmd = app.add_subcommand("test-durer-repro", "watch the stream under the service's side traffic");
  repro_cmd->add_option("--duration", repro.duration, "seconds to run");
  repro_cmd->add_flag("--no-ctap-info", repro.no_ctap_info, "skip CTAP_INFO calls");
  repro_cmd->add_flag("--no-bci", repro.no_bci, "skip BRIDGE_CONN_INFO calls");
  repro_cmd->add_option("--fido-init-every", repro.fido_init_every,
                        "open the bridge's FIDO mi_00 HID and send CTAPHID_INIT every N seconds (0=off)");
  repro_cmd->add_option("--bci-interval", repro.bci_interval, "BRIDGE_CONN_INFO interval in seconds (default 1.0)");

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    platform::print_stdout(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* failed = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    platform::print_stderr(failed->help() + std::string(PROGRAM) + ": error: " + e.what());
    return 2;
  }

  try {
    if (ring_cmd->parsed()) {
      ring.info_ins = no_info ? std::nullopt : std::optional<int>(info_ins);
      read_ble_adv::Env renv{env.backend, env.clock, env.sleeper, env.connection, env.keep_going};
      return read_ble_adv::run(ring, renv);
    }
    if (smoke_cmd->parsed()) return adv_stream::run_smoke_test(smoke, stream_env(env));
    if (longrun_cmd->parsed()) return adv_stream::run_long_run_test(longrun, stream_env(env));
    return adv_stream::run_repro_test(repro, stream_env(env));
  } catch (const std::exception& e) {
    platform::print_stderr(e.what());
    return 1;
  }
}

}  // namespace talvenor::tools::bridge_hid_tools
