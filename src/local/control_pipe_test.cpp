// The control pipe's command table, snapshot and handlers over fake sources
// (no sockets here; control_pipe_session_test.cpp covers the endpoint).
#include "local/control_pipe.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "update/release_catalog.h"

namespace talvenor::local::control_pipe {
namespace {

using namespace std::chrono_literals;

// The settings layers in memory: an override layer with a generation, the
// registry's machine document, the knobs.
struct FakeSettings {
  // Null stands for a layer that has no document. Tests set these members directly, before or
  // after the server is built.
  Json qdm = nullptr;
  Json effective = nullptr;
  Json layer = Json::object();
  // Rises by one when a stored document differs from the layer, and stays put when the same one is
  // sent again.
  int generation = 0;
  Json overlay = Json::object();
  bool write_refuses = false;
  Json knob_values = Json::object();
  // One entry is enough to refuse a whole knob write; the entries come back as the errors of that
  // write.
  std::vector<std::string> knob_errors;
  bool knobs_fail = false;
  // The caller of each write attempt in order, refused ones included, because the name is pushed
  // before any refusal is decided.
  std::vector<std::string> writers;

  // The lambdas hold this and read the members at call time, so a test can change a layer between
  // two requests. The fake must therefore stay at its address and outlive the server using it.
  SettingsSources sources() {
    SettingsSources s;
    s.qdm = [this] { return qdm; };
    s.effective = [this] { return effective; };
    s.overrides_state = [this] { return state(); };
    s.set_overrides = [this](const Json& doc, const std::string& who) {
      writers.push_back(who);
      // An equal document leaves the generation alone, and that is how _set_overrides learns that
      // nothing changed.
      if (doc != layer) {
        layer = doc;
        ++generation;
      }
      return state();
    };
    // The nesting matters: _set_machine_settings finds the stored document under local, then
    // overlay.
    s.registry_state = [this] { return Json{{"local", {{"overlay", overlay}}}, {"active", !overlay.empty()}}; };
    // The key "junk" plays the part of whatever cleaning drops. write_local below filters the same
    // key, so a cleaned request can be compared with the stored overlay.
    s.clean_document = [](const Json& doc, std::string_view) {
      Json clean = Json::object();
      for (const auto& [k, v] : doc.items()) {
        if (k != "junk") clean[k] = v;
      }
      return clean;
    };
    s.write_local = [this](const Json& doc, const std::string& who) {
      writers.push_back(who);
      // Returns before the overlay is touched, so a test can check that a refusal leaves the
      // stored document as it was.
      if (write_refuses) return settings::registry_settings::WriteResult{false, "the registry is unavailable in this build"};
      Json clean = Json::object();
      for (const auto& [k, v] : doc.items()) {
        if (k != "junk") clean[k] = v;
      }
      overlay = clean;
      // The text follows the cleaned document: {"junk": 1} cleans to {} and counts as clearing.
      return settings::registry_settings::WriteResult{true, clean.empty() ? "Cleared this machine's saved settings."
                                                                          : "Saved on this machine."};
    };
    s.knobs_read = [this] {
      // Thrown at read time and not by a write, so it surfaces in whatever command builds a
      // snapshot.
      if (knobs_fail) throw std::runtime_error("the knob store cannot be read");
      return Json{{"values", knob_values}, {"persistent", true}};
    };
    s.knobs_write = [this](const Json& values, const std::string& who) {
      writers.push_back(who);
      logon::cp_local_knobs::WriteResult r;
      r.errors = knob_errors;
      // All or nothing: with any error set, neither the stored values nor the written list
      // receives a member, even for knobs that would be fine.
      if (knob_errors.empty()) {
        for (const auto& [k, v] : values.items()) {
          knob_values[k] = v;
          r.written[k] = v;
        }
      }
      return r;
    };
    return s;
  }
  // Used both for reading the state and as the answer of a write, so the generations before and
  // after come from the same place.
  Json state() const {
    return Json{{"active", !layer.empty()}, {"generation", generation}, {"overrides", layer}};
  }
};

// Fake settings plus a log of reapply reasons. The options point back into the rig, so it is
// declared before the server and destroyed after it.
struct Rig {
  FakeSettings settings;
  std::vector<std::string> reapplied;
  // Leaves out pairings, bridges, system, topology, jobs, enrollment and the release lister; a
  // test that needs one sets it on the returned copy before the server takes it.
  Options options() {
    Options o;
    o.durer_version = "9.8.7";
    o.settings = settings.sources();
    o.reapply = [this](const std::string& reason) { reapplied.push_back(reason); };
    return o;
  }
};

// The order counts as well as the names, since tests compare whole vectors against this one.
const std::vector<std::string> SNAPSHOT_KEYS = {"durer",   "qdm",         "qdm_complaints", "effective", "overrides",
                                               "pairings", "registry",    "cp_plan",        "local_knobs", "bridges",
                                               "system",   "topology",    "jobs"};

// Walks the object in its own member order, which lets a test check how a reply is laid out.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The members of `j` after the first `skip`, in order.
Json tail_of(const Json& j, std::size_t skip) {
  Json out = Json::object();
  std::size_t i = 0;
  for (const auto& [k, v] : j.items()) {
    // The counter is compared before it is raised: with skip 2, members 0 and 1 are passed over
    // and member 2 is the first one kept.
    if (i++ >= skip) out[k] = v;
  }
  return out;
}

std::vector<std::string> tail_keys(const Json& j, std::size_t skip) {
  auto k = keys_of(j);
  // The skip is capped at the number of keys, so a reply shorter than expected gives an empty list
  // and a failed expectation, not an iterator past the end.
  return std::vector<std::string>(k.begin() + static_cast<long>(std::min(skip, k.size())), k.end());
}

TEST(ControlDispatch, RefusesWhatIsNoObjectOrNoCommandWithThePrintedName) {
  Rig rig;
  ControlPipeServer server(rig.options());
  EXPECT_EQ(server.handle_request(Json::array({"ping"})), (Json{{"ok", false}, {"error", "a request must be an object"}}));
  EXPECT_EQ(server.handle_request(Json("ping"))["error"], "a request must be an object");
  // The names are printed as Python's repr would: None for null or a missing member, True for
  // true, strings in single quotes. The cases "PING" and " ping" show that neither case nor blanks
  // are forgiven.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "unknown command None"},
      {Json{{"cmd", nullptr}}, "unknown command None"},
      {Json{{"cmd", "PING"}}, "unknown command 'PING'"},
      {Json{{"cmd", " ping"}}, "unknown command ' ping'"},
      {Json{{"cmd", 5}}, "unknown command 5"},
      {Json{{"cmd", 1.5}}, "unknown command 1.5"},
      {Json{{"cmd", true}}, "unknown command True"},
      {Json{{"cmd", Json::array({"a"})}}, "unknown command ['a']"},
      {Json{{"cmd", Json{{"k", 1}}}}, "unknown command {'k': 1}"},
      // Without the catalog's listings and no lister, the command is not offered.
      {Json{{"cmd", "list_releases"}, {"kind", "bridge"}}, "unknown command 'list_releases'"},
  };
  for (const auto& [request, error] : cases) {
    // The whole reply is compared, so an extra member would fail too; the dump tells which request
    // it was.
    EXPECT_EQ(server.handle_request(request), (Json{{"ok", false}, {"error", error}})) << request.dump();
  }
}

TEST(ControlDispatch, PingAnswersTheBootIdOfTheSnapshotAndTheCaller) {
  Rig rig;
  ControlPipeServer server(rig.options());
  const Json pong = server.handle_request(Json{{"cmd", "ping"}}, "PC1\\root");
  EXPECT_EQ(keys_of(pong), (std::vector<std::string>{"ok", "boot_id", "caller"}));
  EXPECT_EQ(pong["caller"], "PC1\\root");
  const std::string id = pong["boot_id"];
  // Asserted and not just expected, because id[12] is read below. The id is a UUID without dashes,
  // 8 + 4 digits in front of the version digit, which puts that digit at index 12.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');  // a version 4 UUID
  const Json state = server.handle_request(Json{{"cmd", "get_state"}});
  EXPECT_EQ(state["durer"]["boot_id"], id);
  // A request handled without a caller is answered under a placeholder name, not with null or an
  // empty string.
  EXPECT_EQ(server.handle_request(Json{{"cmd", "ping"}})["caller"], "(unknown)");
}

TEST(ControlSnapshot, HoldsEveryMemberInOrderWithNullsAndEmptyListsForMissingSources) {
  Rig rig;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  ControlPipeServer server(rig.options());
  const Json state = server.handle_request(Json{{"cmd", "get_state"}});
  ASSERT_EQ(state["ok"], true) << state.dump();
  // Skipping one member passes over "ok", which stands in front of the snapshot in the reply to
  // get_state.
  EXPECT_EQ(tail_keys(state, 1), SNAPSHOT_KEYS);
  EXPECT_EQ(keys_of(state["durer"]), (std::vector<std::string>{"version", "boot_id", "started_at", "now"}));
  EXPECT_EQ(state["durer"]["version"], "9.8.7");
  EXPECT_GE(state["durer"]["now"].get<double>(), state["durer"]["started_at"].get<double>());
  EXPECT_TRUE(state["qdm"].is_null());
  EXPECT_EQ(state["qdm_complaints"], Json::array());
  EXPECT_EQ(state["pairings"], Json::array());
  // A missing pairing source leaves a log record along with its empty list, where a missing bridge
  // source gives just the list.
  EXPECT_TRUE(cap.contains("control pipe: pairings unavailable"));
  EXPECT_EQ(state["bridges"], Json::array());
  EXPECT_TRUE(state["system"].is_null());
  EXPECT_TRUE(state["topology"].is_null());
  EXPECT_TRUE(state["jobs"].is_null());
  // No provider section: still a plan, writing nothing to the registry.
  ASSERT_TRUE(state["cp_plan"].is_object());
  EXPECT_EQ(state["cp_plan"]["registry_writes"], Json::array());
  // The effective document is null in this rig, so this also shows that a plan can be made from no
  // document.
  EXPECT_EQ(state["cp_plan"]["enabled"], false);
}

TEST(ControlSnapshot, AFailingPairingSourceIsAnEmptyListAndAFailingKnobStoreFailsTheCommand) {
  Rig rig;
  Options o = rig.options();
  // The explicit return type is needed: a lambda that only throws would deduce void and not fit a
  // source returning Json.
  o.pairings = []() -> Json { throw std::runtime_error("ticket store unreadable"); };
  o.system_info = [] { return Json{{"windows", "x"}}; };
  o.bridge_snapshot = [] { return Json::array({Json{{"connection_id", "1"}}}); };
  ControlPipeServer server(std::move(o));
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  Json state = server.handle_request(Json{{"cmd", "get_state"}});
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["pairings"], Json::array());
  EXPECT_EQ(state["system"], (Json{{"windows", "x"}}));
  EXPECT_EQ(state["bridges"][0]["connection_id"], "1");
  EXPECT_TRUE(cap.contains("ticket store unreadable"));

  // Set after the server was built; the fake reads the flag on each call, so the next request
  // meets the failing store.
  rig.settings.knobs_fail = true;
  cap.clear();
  state = server.handle_request(Json{{"cmd", "get_state"}});
  // The knob store is not shielded as the pairings are: its exception ends the whole command, and
  // the reply holds the error with no partial snapshot.
  EXPECT_EQ(state, (Json{{"ok", false}, {"error", "the knob store cannot be read"}}));
  bool logged = false;
  for (const auto& r : cap.records()) {
    // Level and exact message have to meet in one record, so a text search over the capture would
    // not be enough.
    logged |= r.level == core::logging::ERROR && r.message == "control pipe: 'get_state' failed";
  }
  EXPECT_TRUE(logged);
}

TEST(ControlSnapshot, ShowsBridgeSettingsAsTheBridgeStoresThemAndMasksSecrets) {
  Rig rig;
  // One value of each kind: "yes" can be read as a boolean, "close" cannot be read as a number,
  // and null is a legal value to be kept.
  rig.settings.qdm = Json{{"bridge_settings",
                           {{"name", "lab"},
                            {"fido_bridge_enabled", "yes"},
                            {"rssi_connect_threshold", "close"},
                            {"rssi_disconnect_threshold", nullptr}}},
                          {"machine_settings",
                           {{"mqtt",
                             {{"host", "mq.invalid"},
                              {"jwt_token", "eyJ.secret"},
                              {"ca_cert_pem", ""},
                              {"password", "hunter2"},
                              {"port", 8883}}}}}};
  rig.settings.effective = rig.settings.qdm;
  // Copied ahead of the request, so that the check further down can show the shaping and masking
  // worked on a copy.
  const Json original = rig.settings.qdm;
  ControlPipeServer server(rig.options());
  const Json state = server.handle_request(Json{{"cmd", "get_state"}});
  const Json& bs = state["qdm"]["bridge_settings"];
  // "yes" has become true, the unreadable threshold is gone from the shown settings, and the null
  // one is still there.
  EXPECT_EQ(bs, (Json{{"name", "lab"}, {"fido_bridge_enabled", true}, {"rssi_disconnect_threshold", nullptr}}));
  ASSERT_EQ(state["qdm_complaints"].size(), 1u);
  // rfind with position 0 tries the start only, so this asks whether the complaint begins with the
  // path of the dropped setting.
  EXPECT_EQ(state["qdm_complaints"][0].get<std::string>().rfind("bridge_settings.rssi_connect_threshold", 0), 0u);
  // The three secrets fare differently: the filled token shows as "(configured)", the empty
  // certificate disappears, and the password disappears although it was set.
  EXPECT_EQ(state["qdm"]["machine_settings"]["mqtt"],
            (Json{{"host", "mq.invalid"}, {"port", 8883}, {"jwt_token", "(configured)"}}));
  EXPECT_EQ(state["effective"], state["qdm"]);
  EXPECT_EQ(rig.settings.qdm, original);  // nothing changed in the source
  // The secrets never leave, not even in the dump of the whole reply.
  EXPECT_EQ(state.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(state.dump().find("eyJ.secret"), std::string::npos);
}

TEST(ControlSnapshot, RedactAndBridgeShapingPassOtherShapesThrough) {
  // Each document has the wrong shape at some level: no object at all, a section that is no map,
  // or a nested mqtt that is a string. Both helpers must hand it back unchanged and without
  // complaint.
  for (const Json& doc : {Json(nullptr), Json("text"), Json::array({1}), Json{{"machine_settings", 5}},
                          Json{{"machine_settings", {{"mqtt", "x"}}}}, Json{{"bridge_settings", Json::array()}}}) {
    EXPECT_EQ(_redact(doc), doc) << doc.dump();
    EXPECT_EQ(_as_the_bridge_stores(doc).first, doc) << doc.dump();
    EXPECT_TRUE(_as_the_bridge_stores(doc).second.empty());
  }
}

// The snapshot shapes, plans and masks each settings layer in place; what it
// shows is what the copying helpers make of the same documents, whatever
// their shape, and the plan is made from the unmasked effective document.
TEST(ControlSnapshot, ShapesPlansAndMasksEachLayerAsTheCopyingHelpersDo) {
  // The list mixes documents with nothing to shape, sections of the wrong type, unreadable values
  // and secrets, so that each step of the snapshot meets both its normal and its odd input.
  const std::vector<Json> documents = {
      Json(nullptr),
      Json::object(),
      Json::array({1, 2}),
      Json("text"),
      Json{{"bridge_settings", Json::array()}},
      Json{{"bridge_settings", {{"name", "lab"}, {"smartcard_bridge_enabled", "no"}, {"rssi_connect_threshold", -50.0},
                                {"rssi_disconnect_threshold", "far"}}}},
      Json{{"machine_settings", {{"mqtt", "x"}}}},
      Json{{"machine_settings", {{"mqtt", {{"password", "p"}, {"jwt_token", ""}, {"ca_cert_pem", "PEM"}}},
                                 {"logon_badge_hints", {{"enabled", true}}}}},
           {"credential_provider", {{"enabled", true}, {"tile_mode", "badge"}}}},
      Json{{"logon_badge_hints", {{"enabled", true}}}, {"machine_settings", Json::object()}},
      Json{{"credential_provider", "not a map"}, {"bridge_settings", {{"fido_bridge_enabled", 1}}}},
  };
  for (const Json& qdm : documents) {
    // Each document is tried as both layers at once and then with the last one as the effective
    // layer, which would show up a mix-up of the two. Ten documents make twenty rounds.
    for (const Json& effective : {qdm, documents.back()}) {
      // A fresh rig and server for each round keep one pair of documents from affecting the next.
      Rig rig;
      rig.settings.qdm = qdm;
      rig.settings.effective = effective;
      ControlPipeServer server(rig.options());
      const Json state = server.handle_request(Json{{"cmd", "get_state"}});
      ASSERT_EQ(state["ok"], true) << qdm.dump();
      // The expected values are built in the order the snapshot must follow: shape first, then
      // mask.
      const auto [qdm_shown, complaints] = _as_the_bridge_stores(qdm);
      const Json effective_shown = _as_the_bridge_stores(effective).first;
      EXPECT_EQ(state["qdm"], _redact(qdm_shown)) << qdm.dump();
      EXPECT_EQ(state["qdm_complaints"], Json(complaints)) << qdm.dump();
      EXPECT_EQ(state["effective"], _redact(effective_shown)) << effective.dump();
      // Takes the shaped document before masking; a plan made from the masked one could differ
      // from what the agent would act on.
      EXPECT_EQ(state["cp_plan"], server._cp_plan(effective_shown)) << effective.dump();
      EXPECT_EQ(tail_keys(state, 1), SNAPSHOT_KEYS);
      // The bare snapshot is the reply's members after "ok"; only the clock moved.
      EXPECT_EQ(tail_of(server._state(), 1), tail_of(state, 2)) << qdm.dump();
    }
  }
}

TEST(ControlDispatch, AFailingHandlerIsLoggedAndAnsweredWithItsText) {
  Rig rig;
  Options o = rig.options();
  o.jobs = std::make_shared<local_jobs::JobRunner>();
  // Fails while the job is still being described, so the exception passes through the command
  // handler and not through a running job.
  o.job_factories["boom"] = [](const Json&, const std::string&) -> JobSpec { throw std::runtime_error("disk on fire"); };
  ControlPipeServer server(std::move(o));
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(server.handle_request(Json{{"cmd", "start_job"}, {"kind", "boom"}}),
            (Json{{"ok", false}, {"error", "disk on fire"}}));
  EXPECT_TRUE(cap.contains("control pipe: 'start_job' failed"));
}

TEST(ControlProbes, TopologyAndJobsAreNullWithoutSourcesOrWhenTheyFail) {
  Rig rig;
  {
    ControlPipeServer server(rig.options());
    // Null for jobs means that there is no runner; the second half shows that an idle runner
    // answers with an object.
    EXPECT_EQ(server.handle_request(Json{{"cmd", "get_topology"}}),
              (Json{{"ok", true}, {"topology", nullptr}, {"jobs", nullptr}}));
  }
  Options o = rig.options();
  o.topology = []() -> Json { throw std::invalid_argument("roster row is not a map"); };
  o.jobs = std::make_shared<local_jobs::JobRunner>();
  ControlPipeServer server(std::move(o));
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  const Json reply = server.handle_request(Json{{"cmd", "get_topology"}});
  EXPECT_TRUE(reply["topology"].is_null());
  // The two sources are independent: a topology that throws leaves the jobs part of the same reply
  // intact.
  EXPECT_EQ(reply["jobs"], (Json{{"active", nullptr}, {"recent", Json::array()}}));
  EXPECT_TRUE(cap.contains("control pipe: topology failed"));
}

TEST(ControlJobs, StartsOneJobAtATimeAndRefusesWithoutChangingAnything) {
  Rig rig;
  {
    ControlPipeServer bare(rig.options());
    // A known job name makes no difference without a runner; that check comes first.
    EXPECT_EQ(bare.handle_request(Json{{"cmd", "start_job"}, {"kind", "find_badge"}})["error"],
              "this agent cannot run local jobs");
    EXPECT_EQ(bare.handle_request(Json{{"cmd", "job_status"}, {"id", "x"}})["error"], "this agent cannot run local jobs");
  }
  Options o = rig.options();
  // The test keeps its own share of the runner, so it can ask busy() after the options have been
  // moved into the server.
  auto runner = std::make_shared<local_jobs::JobRunner>();
  o.jobs = runner;
  // Holds the job in its loop until the test sets it, so the second start is sure to find the
  // first still running, whatever the timing.
  std::atomic<bool> release{false};
  o.job_factories["find_badge"] = [&](const Json& request, const std::string& caller) {
    // Thrown before a JobSpec exists, so the refusal carries this text and the runner stays free,
    // as busy() confirms below.
    if (!request.contains("badge")) throw std::invalid_argument("select a badge first");
    // Caller and badge are used up here, in the title and the parameters. The job body runs after
    // this call and so refers to nothing but the release flag.
    return JobSpec{"Find badge " + request["badge"].get<std::string>() + " for " + caller,
                   [&](local_jobs::JobContext&) -> Json {
                     while (!release.load()) std::this_thread::sleep_for(1ms);
                     return Json{{"found", true}};
                   },
                   Json{{"badge", request["badge"]}}};
  };
  ControlPipeServer server(std::move(o));
  EXPECT_EQ(server.handle_request(Json{{"cmd", "start_job"}, {"kind", "reboot"}})["error"], "unknown job 'reboot'");
  EXPECT_EQ(server.handle_request(Json{{"cmd", "start_job"}})["error"], "unknown job None");
  EXPECT_EQ(server.handle_request(Json{{"cmd", "start_job"}, {"kind", 7}})["error"], "unknown job 7");
  EXPECT_EQ(server.handle_request(Json{{"cmd", "start_job"}, {"kind", "find_badge"}}, "PC\\ann"),
            (Json{{"ok", false}, {"error", "select a badge first"}}));
  EXPECT_FALSE(runner->busy());

  const Json started =
      server.handle_request(Json{{"cmd", "start_job"}, {"kind", "find_badge"}, {"badge", "AA:BB"}}, "PC\\ann");
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string id = started["job"]["id"];
  EXPECT_EQ(started["job"]["caller"], "PC\\ann");
  EXPECT_EQ(started["job"]["params"], (Json{{"badge", "AA:BB"}}));
  const Json busy = server.handle_request(Json{{"cmd", "start_job"}, {"kind", "find_badge"}, {"badge", "CC"}}, "PC\\bob");
  // The message names the title and caller of the job that is running, not those of the refused
  // request.
  EXPECT_EQ(busy, (Json{{"ok", false},
                        {"error", "Find badge AA:BB for PC\\ann is still running (started by PC\\ann). Wait for it to "
                                  "finish."}}));
  release.store(true);
  Json status;
  // Polls up to 2000 times with a pause of at least 1 ms, some two seconds or more. If the job has
  // not ended by then, the state check below fails instead of the test hanging.
  for (int i = 0; i < 2000; ++i) {
    status = server.handle_request(Json{{"cmd", "job_status"}, {"id", id}});
    if (status["job"]["state"] != "running") break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(status["job"]["state"], "succeeded");
  EXPECT_EQ(status["job"]["result"], (Json{{"found", true}}));
  // A missing, an empty and a numeric id get the same answer as an unknown one, so a client has
  // one case to handle.
  for (const Json& request : {Json{{"cmd", "job_status"}}, Json{{"cmd", "job_status"}, {"id", ""}},
                              Json{{"cmd", "job_status"}, {"id", 12}}}) {
    EXPECT_EQ(server.handle_request(request), (Json{{"ok", false}, {"error", "no such job (the agent may have restarted)"}}));
  }
}

// Records what reaches the service, so the tests can check both the converted values and that
// refused requests did not get through.
struct FakeEnrollment {
  std::vector<double> waits;
  std::vector<double> fasts;
  int statuses = 0;
  // The access object is only a set of lambdas over this; asking for it again yields another view
  // of the same records, so the fake must outlive the server.
  EnrollmentAccess access() {
    EnrollmentAccess a;
    a.status = [this] {
      ++statuses;
      return Json{{"enrolled", false}};
    };
    a.check_now = [this](double wait) {
      waits.push_back(wait);
      return Json{{"enrolled", true}, {"completed", true}};
    };
    a.request_fast = [this](double seconds) {
      fasts.push_back(seconds);
      return Json{{"fast_until", 1.0}};
    };
    return a;
  }
};

TEST(ControlEnrollment, AnswersUnavailableWithoutAServiceAndLogsOnlyAFailedLookup) {
  const Json unavailable{{"ok", false},
                         {"unavailable", true},
                         {"error",
                          "The agent's enrollment component is not running (it may still be starting). Try again in a "
                          "minute; if it persists, restart the Talvenor Durer service."}};
  Rig rig;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  // Variant 0 has no provider, variant 1 has one that finds no service, and variant 2 has one that
  // throws. A client cannot tell them apart.
  for (int variant = 0; variant < 3; ++variant) {
    Options o = rig.options();
    if (variant == 1) o.enrollment = [] { return std::optional<EnrollmentAccess>(); };
    if (variant == 2) o.enrollment = []() -> std::optional<EnrollmentAccess> { throw std::runtime_error("adapter gone"); };
    ControlPipeServer server(std::move(o));
    for (const char* cmd : {"enrollment_status", "enrollment_check_now", "enrollment_fast"}) {
      // The seconds are within the range fast polling accepts, so the missing service is the only
      // reason left for a refusal.
      EXPECT_EQ(server.handle_request(Json{{"cmd", cmd}, {"seconds", 10}}), unavailable) << cmd << variant;
    }
    // The capture is shared by all rounds, so this check depends on the throwing variant coming
    // last.
    if (variant < 2) {
      EXPECT_FALSE(cap.contains("enrollment")) << variant;
    }
  }
  EXPECT_TRUE(cap.contains("control pipe: enrollment service lookup failed"));
}

TEST(ControlEnrollment, ClampsTheWaitAndChecksTheSecondsOfFastPolling) {
  Rig rig;
  FakeEnrollment svc;
  Options o = rig.options();
  o.enrollment = [&] { return std::optional<EnrollmentAccess>(svc.access()); };
  ControlPipeServer server(std::move(o));
  EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_status"}}), (Json{{"ok", true}, {"enrollment", {{"enrolled", false}}}}));
  // Pairs of the wait sent and the wait the service receives. Values are converted first and then
  // held between 0 and 15: 60 and "inf" give 15, -5 gives 0, "3" gives 3 and true gives 1. Null,
  // the empty string, the empty array and NaN count as 0.
  const std::vector<std::pair<Json, double>> waits = {
      {60, 15.0},  {"3", 3.0},  {-5, 0.0},  {nullptr, 0.0}, {true, 1.0},   {2.5, 2.5},
      {"", 0.0},   {Json::array(), 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}, {"inf", 15.0}};
  for (const auto& [wait, expected] : waits) {
    svc.waits.clear();
    const Json reply = server.handle_request(Json{{"cmd", "enrollment_check_now"}, {"wait", wait}}, "PC\\ann");
    ASSERT_EQ(reply["ok"], true) << wait.dump();
    ASSERT_EQ(svc.waits.size(), 1u);
    EXPECT_EQ(svc.waits[0], expected) << wait.dump();
  }
  svc.waits.clear();
  EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_check_now"}})["ok"], true);
  // Leaving the member out is the same as asking for no wait; the service is still called once.
  EXPECT_EQ(svc.waits, std::vector<double>{0.0});
  svc.waits.clear();
  // What cannot be converted is refused, not taken as 0. A filled array belongs here, although the
  // empty one above is accepted.
  for (const Json& bad : {Json("soon"), Json::array({1}), Json{{"a", 1}}}) {
    EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_check_now"}, {"wait", bad}}),
              (Json{{"ok", false}, {"error", "wait must be a number of seconds"}}));
  }
  EXPECT_TRUE(svc.waits.empty());

  // Both ends of the range, 0 and 120, are allowed, and fractions pass.
  for (const Json& good : {Json(0), Json(60.5), Json(120)}) {
    EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_fast"}, {"seconds", good}})["ok"], true) << good.dump();
  }
  EXPECT_EQ(svc.fasts, (std::vector<double>{0, 60.5, 120}));
  // Stricter than the wait above: nothing is converted or clamped, so "60", true and null are
  // refused here although a wait takes such values, and 121 is an error and not 120.
  for (const Json& bad : {Json(121), Json(-1), Json(true), Json(false), Json("60"), Json(nullptr),
                          Json(std::numeric_limits<double>::quiet_NaN()), Json::array({5})}) {
    EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_fast"}, {"seconds", bad}}),
              (Json{{"ok", false}, {"error", "seconds must be a number from 0 to 120"}}))
        << bad.dump();
  }
  EXPECT_EQ(server.handle_request(Json{{"cmd", "enrollment_fast"}})["ok"], false);
  EXPECT_EQ(svc.fasts.size(), 3u);  // no refusal reached the service
}

TEST(ControlReleases, AListerIsCalledWithTheRequestAndNothingPublishedIsAnEmptyListing) {
  Rig rig;
  // Keeps the arguments as JSON, since the lister is handed the request's members without
  // conversion, such as a hardware version sent as the number 3.
  struct Call {
    Json kind, channel, hw;
    std::optional<std::string> url;
  };
  std::vector<Call> calls;
  bool nothing = false;
  Options o = rig.options();
  o.release_lister = [&](const Json& kind, const Json& channel, const Json& hw, const std::optional<std::string>& url) {
    // Recorded before the possible throw, so the count of calls also covers the lookups that found
    // nothing.
    calls.push_back({kind, channel, hw, url});
    if (nothing) throw update::NothingPublished("Nothing is published there (x answered 404).");
    return Json{{"kind", kind}, {"channel", "BETA"}, {"url", "https://releases.talvenor.invalid/bridge/beta/"},
                {"hw_version", hw}, {"releases", Json::array({Json{{"version", "1.2.3"}}})}};
  };
  ControlPipeServer server(std::move(o));
  const Json listing =
      server.handle_request(Json{{"cmd", "list_releases"}, {"kind", "bridge"}, {"channel", "beta"}, {"hw_version", 3}});
  EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"ok", "kind", "channel", "url", "hw_version", "releases"}));
  // The lister's own spelling of the channel wins over the "beta" of the request, although
  // calls[0] shows that "beta" is what it was given.
  EXPECT_EQ(listing["channel"], "BETA");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].channel, "beta");
  EXPECT_EQ(calls[0].hw, 3);
  // Without a channel_url in the request the optional is empty, which is not the same as an empty
  // string.
  EXPECT_FALSE(calls[0].url);

  nothing = true;
  // NothingPublished is a successful answer with its own flag. The lister returned no channel name
  // in this case, so the requested "dev" appears in upper case.
  EXPECT_EQ(server.handle_request(Json{{"cmd", "list_releases"}, {"kind", "durer"}, {"channel", "dev"}}),
            (Json{{"ok", true}, {"kind", "durer"}, {"channel", "DEV"}, {"releases", Json::array()},
                  {"nothing_published", true}}));
  // With no channel in the request the member is still present, as an empty string.
  EXPECT_EQ(server.handle_request(Json{{"cmd", "list_releases"}, {"kind", "durer"}})["channel"], "");

  // Taken after the earlier lookups, so the comparison below isolates the refused request.
  const std::size_t before = calls.size();
  EXPECT_EQ(server.handle_request(Json{{"cmd", "list_releases"},
                                       {"kind", "bridge"},
                                       {"channel", "beta"},
                                       {"channel_url", "https://releases.talvenor.invalid/bridge/beta/"}}),
            (Json{{"ok", false}, {"error", "Name a channel or give a channel address, not both."}}));
  EXPECT_EQ(calls.size(), before);  // a refusal fetches nothing
}

TEST(ControlReleases, WithoutAListerAnUnknownKindIsRefusedWithItsPrintedForm) {
  Rig rig;
  ControlPipeServer server(rig.options());
  // Called directly, because without a lister handle_request does not offer the command and would
  // answer "unknown command" before the kind is looked at.
  EXPECT_EQ(server._list_releases(Json{{"kind", "firmware"}}),
            (Json{{"ok", false}, {"error", "unknown release kind 'firmware'"}}));
  EXPECT_EQ(server._list_releases(Json::object())["error"], "unknown release kind None");
}

TEST(ControlOverrides, ReportsAChangeOnlyWhenTheLayerMovedAndReappliesOnce) {
  Rig rig;
  ControlPipeServer server(rig.options());
  // Storing {} over an empty layer leaves the generation at 0, so the request succeeds with no
  // change and no reapply.
  Json reply = server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", Json::object()}}, "PC\\ann");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["changed"], false);
  // Skips "ok" and "changed"; the rest of the reply is the full snapshot, taken after the write.
  EXPECT_EQ(tail_keys(reply, 2), SNAPSHOT_KEYS);
  EXPECT_TRUE(rig.reapplied.empty());

  const Json doc{{"bridge_settings", {{"fido_bridge_enabled", true}}}};
  reply = server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", doc}}, "PC\\ann");
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["overrides"]["overrides"], doc);
  EXPECT_EQ(rig.reapplied, std::vector<std::string>{"local override by PC\\ann"});
  // The same document again: the generation stays where it was, and the reapply count must stay at
  // one.
  reply = server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", doc}}, "PC\\ann");
  EXPECT_EQ(reply["changed"], false);
  EXPECT_EQ(rig.reapplied.size(), 1u);

  // clear_overrides ignores what it is sent and clears the whole layer.
  reply = server.handle_request(Json{{"cmd", "clear_overrides"}, {"overrides", doc}}, "PC\\bob");
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(rig.settings.layer, Json::object());
  EXPECT_EQ(rig.reapplied.back(), "local override by PC\\bob");
  // Fills the layer again, so that the null in the next request has something to clear.
  server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", doc}});
  reply = server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", nullptr}});
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(rig.settings.layer, Json::object());

  const int generation = rig.settings.generation;
  // False is refused although null is accepted: only a missing or null member stands for the empty
  // object. The generation check afterwards shows that none of these reached the store.
  for (const Json& bad : {Json::array(), Json("x"), Json(1), Json(false)}) {
    EXPECT_EQ(server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", bad}}),
              (Json{{"ok", false}, {"error", "overrides must be an object of sections"}}));
  }
  EXPECT_EQ(rig.settings.generation, generation);
}

TEST(ControlOverrides, AFailedConvergenceKeepsTheOverrideAndSaysSo) {
  Rig rig;
  Options o = rig.options();
  // Fails after the store has taken the document, which is the one point where stored and applied
  // settings can part.
  o.reapply = [](const std::string&) { throw std::runtime_error("hub is down"); };
  ControlPipeServer server(std::move(o));
  core::logging::ScopedCapture cap(LOGGER_NAME);
  const Json reply =
      server.handle_request(Json{{"cmd", "set_overrides"}, {"overrides", {{"bridge_settings", {{"a", 1}}}}}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "the override was stored but the agent could not act on it: hub is down");
  EXPECT_EQ(tail_keys(reply, 2), SNAPSHOT_KEYS);
  // The generation has moved to 1, so the override is kept although the reply says ok is false.
  EXPECT_EQ(rig.settings.generation, 1);
  EXPECT_TRUE(cap.contains("control pipe: convergence after an override failed"));
}

TEST(ControlMachineSettings, ComparesTheCleanDocumentWithTheRegistryBeforeWriting) {
  Rig rig;
  ControlPipeServer server(rig.options());
  // The settings sent along are ignored. The store was empty already, so nothing changed, yet the
  // write took place and its message comes back.
  Json reply = server.handle_request(Json{{"cmd", "clear_machine_settings"}, {"settings", {{"a", 1}}}}, "PC\\ann");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["changed"], false);
  EXPECT_EQ(reply["message"], "Cleared this machine's saved settings.");
  // Skips "ok", "changed" and "message", one member more than an override reply has.
  EXPECT_EQ(tail_keys(reply, 3), SNAPSHOT_KEYS);

  // The junk key must not count as a difference, nor turn up in what is stored.
  const Json doc{{"update_policy", {{"channel", "BETA"}, {"auto", true}}}, {"junk", 1}};
  reply = server.handle_request(Json{{"cmd", "set_machine_settings"}, {"settings", doc}}, "PC\\ann");
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["message"], "Saved on this machine.");
  EXPECT_EQ(rig.reapplied, std::vector<std::string>{"machine settings written by PC\\ann"});
  // The same document, members in another order and its junk dropped again.
  reply = server.handle_request(
      Json{{"cmd", "set_machine_settings"}, {"settings", {{"update_policy", {{"auto", true}, {"channel", "BETA"}}}}}});
  EXPECT_EQ(reply["ok"], true);
  // Member order is ignored in the comparison. The document was written again all the same; just
  // the reapply was spared.
  EXPECT_EQ(reply["changed"], false);
  EXPECT_EQ(rig.reapplied.size(), 1u);

  reply = server.handle_request(Json{{"cmd", "set_machine_settings"}, {"settings", "text"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "settings must be an object of sections");
  // Unlike a refused override, this refusal carries the snapshot along.
  EXPECT_EQ(tail_keys(reply, 2), SNAPSHOT_KEYS);

  rig.settings.write_refuses = true;
  // {"x": 1} differs from the stored document, so if the refusal were not checked first, this
  // request would trigger a second reapply.
  reply = server.handle_request(Json{{"cmd", "set_machine_settings"}, {"settings", {{"x", 1}}}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "the registry is unavailable in this build");
  EXPECT_EQ(tail_keys(reply, 2), SNAPSHOT_KEYS);
  EXPECT_EQ(rig.reapplied.size(), 1u);
  // Still the document of the last accepted write, which the refused one did not touch.
  EXPECT_EQ(rig.settings.overlay, (Json{{"update_policy", {{"auto", true}, {"channel", "BETA"}}}}));
}

TEST(ControlKnobs, WritesAllOrNothingAndJoinsTheRefusals) {
  Rig rig;
  ControlPipeServer server(rig.options());
  // A missing member is an error here, and the reply is the bare refusal without a snapshot.
  EXPECT_EQ(server.handle_request(Json{{"cmd", "set_local_knobs"}}), (Json{{"ok", false}, {"error", "values must be an object"}}));
  EXPECT_EQ(server.handle_request(Json{{"cmd", "set_local_knobs"}, {"values", Json::array()}})["error"],
            "values must be an object");
  // An empty object is a valid request that writes nothing, and the reply then has no "error"
  // member at all.
  Json reply = server.handle_request(Json{{"cmd", "set_local_knobs"}, {"values", Json::object()}});
  EXPECT_EQ(keys_of(reply)[0], "ok");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["written"], Json::object());
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_EQ(tail_keys(reply, 2), SNAPSHOT_KEYS);

  // Two refusals, to show the "; " between them and that their order is kept.
  rig.settings.knob_errors = {"unknown knob 'Nope'", "TileTimeout: 0 is below 1"};
  reply = server.handle_request(Json{{"cmd", "set_local_knobs"}, {"values", {{"TileTimeout", 0}, {"Nope", 1}}}}, "PC\\ann");
  EXPECT_EQ(reply["ok"], false);
  // Nothing is reported as written, since the errors stopped the whole request and not just the
  // knobs they name.
  EXPECT_EQ(reply["written"], Json::object());
  EXPECT_EQ(reply["error"], "unknown knob 'Nope'; TileTimeout: 0 is below 1");
  // "ok", "written" and "error" come before the snapshot, hence 3 here against 2 for the accepted
  // write.
  EXPECT_EQ(tail_keys(reply, 3), SNAPSHOT_KEYS);
  // The refused write did reach the knob store with the caller's name; the refusal is the store's,
  // not the handler's.
  EXPECT_EQ(rig.settings.writers.back(), "PC\\ann");
  EXPECT_TRUE(rig.reapplied.empty());  // knobs never reapply
}

}  // namespace
}  // namespace talvenor::local::control_pipe
