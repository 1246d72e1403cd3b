// cp_pipe_demo: serves synthetic badge hints to a credential-provider client
// over the real logon pipe, without bridges, badges or the rest of the
// service. A program of its own, so the service can never be started with
// its wider development access rule.
#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_pipe_demo.h"
#include "platform/signals.h"

namespace lg = talvenor::core::logging;
using namespace talvenor;
using namespace talvenor::logon;

namespace {

struct Options {
  bool demo = false;
  std::string pipe = std::string(PIPE_NAME);
  double seconds = 0.0;
  long long badges = 2;
  std::string outcome = "ok";
  bool dev_acl = false;
  bool verbose = false;
  bool connected_after_connect = false;
  std::string dump_request;
};

// The status to end with when parsing ends the run (help 0, usage error 2).
std::optional<int> parse(int argc, char** argv, Options& o) {
  CLI::App app{"Serve synthetic badge hints to the credential provider", "cp_pipe_demo"};
  app.add_flag("--demo", o.demo)->group("");
  app.add_option("--pipe", o.pipe, "name of the pipe to serve");
  app.add_option("--seconds", o.seconds, "stop after N seconds (0 = until Ctrl-C)");
  app.add_option("--badges", o.badges, "how many synthetic badges to serve");
  app.add_option("--connect-outcome", o.outcome, "how every connect ends")
      ->check(CLI::IsMember({"ok", "timeout", "busy"}));
  app.add_flag("--connected-after-connect", o.connected_after_connect,
               "report a badge connected after its successful connect (until disconnected)");
  app.add_option("--dump-request", o.dump_request,
                 "once a provider has shaken hands, ask for its call record under this request id");
  app.add_flag("--dev-acl", o.dev_acl,
               "also admit the interactive user, so an unelevated MockLogonUI can connect (never use in production)");
  app.add_flag("-v,--verbose", o.verbose, "log at debug level");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "cp_pipe_demo: error: " << e.what() << std::endl;
    return 2;
  }
  return std::nullopt;
}

void configure_logging(bool verbose) {
  auto& root = lg::get_logger();
  root.set_level(verbose ? lg::DEBUG : lg::INFO);
  auto handler = std::make_shared<lg::StreamHandler>();
  handler->set_formatter(std::make_shared<lg::Formatter>("%(asctime)s %(levelname)-7s %(name)s: %(message)s"));
  root.clear_handlers();
  root.add_handler(handler);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const auto status = parse(argc, argv, o)) return *status;
  platform::block_stop_signals();
  platform::ignore_sigpipe();
  configure_logging(o.verbose);
  auto& log = lg::get_logger(CP_BRIDGE_LOGGER);

  const auto badges = cp_pipe_demo::badge_table(o.badges);
  auto by_mac = std::make_shared<std::map<std::string, Json>>();
  for (const auto& b : badges) (*by_mac)[b.mac] = b.name;

  cp_hint_roster::HintRoster::Options roster_options;
  roster_options.config = std::make_shared<const cp_hint_roster::RosterConfig>(cp_pipe_demo::roster_config());
  roster_options.sources.name_lookup = [by_mac](const std::string& mac) -> Json {
    const auto it = by_mac->find(mac);
    return it == by_mac->end() ? Json(nullptr) : it->second;
  };
  // The refresh pass reads this and pushes HINTS_CHANGED when a badge's
  // state moves.
  std::shared_ptr<cp_pipe_demo::ConnectedBadges> connected;
  if (o.connected_after_connect) {
    connected = std::make_shared<cp_pipe_demo::ConnectedBadges>();
    roster_options.sources.connected_macs = [connected] { return connected->slots(); };
  }

  CpBridgeServer::Options so;
  so.observe = [badges] { return cp_pipe_demo::observations(badges, core::system_clock().time()); };
  so.executor = std::make_shared<cp_pipe_demo::DemoExecutor>(o.outcome, cp_pipe_demo::DemoExecutor::Sleep{}, connected);
  so.roster = std::make_shared<cp_hint_roster::HintRoster>(std::move(roster_options));
  so.pipe_name = o.pipe;
  so.durer_version = std::string(cp_pipe_demo::DEMO_VERSION);
  if (o.dev_acl) {
    so.sddl = std::string(cp_pipe_demo::DEMO_SDDL_DEV);
    log.warning("cp_pipe: DEV ACL in use \u2014 interactive user admitted. This is not the shipping ACL.");
  }
  CpBridgeServer server(std::move(so));
  if (!o.dump_request.empty()) {
    server.set_event_sink([&log](Json frame) {
      if (const auto line = cp_pipe_demo::dump_record_line(frame)) log.info("demo: %s", *line);
    });
  }
  if (!server.start()) return 1;
  log.info("demo serving %d badge(s) on %s (connect outcome: %s)", o.badges, o.pipe, o.outcome);

  core::StopSignal interrupted;
  {
    platform::StopSignalListener listener([&](int) { interrupted.request_stop(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    bool stopped = false;
    if (!o.dump_request.empty()) {
      // Once a provider has shaken hands, one dump request.
      const auto shaken = [&] {
        for (const auto& s : server.sessions())
          if (s->handshaken() && !s->dead()) return true;
        return false;
      };
      while (!(stopped = interrupted.wait_for(std::chrono::milliseconds(50)))) {
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= until) break;
        if (!shaken()) continue;
        log.info("demo: dump request %s sent to %d session(s)", o.dump_request, server.request_cp_dump(o.dump_request));
        break;
      }
    }
    if (!stopped) {
      const auto left = std::chrono::duration<double>(until - std::chrono::steady_clock::now());
      stopped = o.seconds > 0 ? left.count() > 0 && interrupted.wait_for(left) : (interrupted.wait(), true);
    }
    if (stopped) log.info("interrupted");
    server.stop();
  }
  return 0;
}
