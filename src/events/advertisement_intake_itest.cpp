// End to end: the real pipeline with both stream publishers, its DurerMqtt on
// mosquitto (token with the stream grants), fed by a stand-in advertisement
// monitor: 100 badges entering, leaving and returning, badge statuses and
// malformed rows, and an other-devices collector. The frames captured at the
// broker, fed to the reassembler, rebuild every input.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/adv_other.h"
#include "bridge/adv_other_stream.h"
#include "bridge/adv_stream_codec.h"
#include "bridge/adv_stream_codec_detail.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;
namespace codec = bridge::adv_stream_codec;

std::string jwt(const Json& claims) {
  return core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." + core::base64url_encode_nopad(claims.dump()) + ".sig";
}

std::string mac_of(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:DD:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

Json badge_row(int d, int step, double ts) {
  const std::string mac = mac_of(d);
  std::string compact;
  for (char c : mac)
    if (c != ':') compact.push_back(c);
  const int rssi = -40 - (d * 3 + step * 7) % 50;
  Json row = {{"device_identifier", mac},     {"mac_addresses", {mac}}, {"name", "XQ@" + compact},
              {"samples", {{ts - 0.25, rssi}}}, {"count", 1},           {"rssi_min", rssi},
              {"rssi_max", rssi},             {"rssi_mean", static_cast<double>(rssi)},
              {"rssi_last", rssi},            {"last_ts", ts - 0.25}};
  if (d % 3 == 0)
    row["xq_payload"] = {{"fw_version", "1.2." + std::to_string(step)},
                         {"hw_version", 3},
                         {"status_bits",
                          {{"moving", step % 2 == 0}, {"steps", false}, {"double_tap", false}, {"tilt", true},
                           {"has_credentials", true}, {"panic", 0}}},
                         {"power_time",
                          {{"low_power", false}, {"log_on_cancel", false}, {"crash_active", false},
                           {"rtc_hour", 12}, {"rtc_minute", step}}},
                         {"crash_code", 0}};
  if (d == 7) row["samples"] = "junk";      // malformed: travels as an extra value
  if (d == 8) row["rssi_mean"] = "x";       // malformed statistics
  if (d == 9) row["samples_dropped"] = step;
  return row;
}

class AdvertisementStreams : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  void TearDown() override {
    bridge::adv_other::policy().set_settings_source({});
    bridge::adv_other::policy().reset_for_testing();
  }

  testing::PipelineRig rig;
};

TEST_F(AdvertisementStreams, FramesAtTheBrokerRebuildEveryInput) {
  const double iat = core::system_clock().time();
  const std::string token = jwt({{"iat", iat}, {"exp", iat + 3600}, {"publ", {"ite/adv/#", "ite/adv_other/#"}}});
  broker_->add_user("me1", token);
  const Json block = {{"host", "127.0.0.1"},    {"port", broker_->tls_port()}, {"tls", true},
                      {"ca_cert_pem", broker_->pki().ca_pem}, {"jwt_token", token}, {"topic_prefix", "ite"},
                      {"transport", "tcp"}};
  rig.machine_info["machine_id"] = "me1";
  rig.bridge_settings = {{"adv_stream_format", "compact"}, {"adv_report_other", true}};
  Dependencies d = rig.dependencies();
  const Dependencies prod = Dependencies::production();
  d.make_adv_stream = prod.make_adv_stream;
  d.make_adv_other_stream = prod.make_adv_other_stream;
  d.adv_other_to_stream_summary = prod.adv_other_to_stream_summary;
  d.set_adv_other_settings_source = prod.set_adv_other_settings_source;
  d.make_mqtt = testing::durer_mqtt_factory(block);
  auto hub = rig.make_hub(d);
  hub->mqtt()->set_status("online");
  for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->mqtt()->connected());

  // Capture both stream topics for a fixed time, started before anything is sent.
  std::string captured;
  std::thread sub([&] {
    captured = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
                         Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-t", "ite/adv/#", "-t", "ite/adv_other/#",
                         "-v", "-R", "-F", "%t %x", "-W", "6"},
                        15s);
  });
  // Both subscriptions reach the broker before anything is sent.
  ASSERT_TRUE(broker_->wait_for_log("ite/adv/# (QoS", 10s));
  ASSERT_TRUE(broker_->wait_for_log("ite/adv_other/# (QoS", 10s));

  // Badge summaries: devices leave (every tenth, in turn) and return.
  std::vector<Json> badge_inputs;
  for (int step = 0; step < 12; ++step) {
    const double ts = 1700000000.0 + step;
    Json devices = Json::array();
    for (int dev = 0; dev < 100; ++dev)
      if (step == 0 || dev % 10 != step % 10) devices.push_back(badge_row(dev, step, ts));
    Json event = {{"event_type", "ble_advertisement_summary"}, {"timestamp", ts}, {"bridge_device_id", "BRIDGE-A"},
                  {"interval_seconds", 1.0}, {"window_seconds", 10.0}, {"device_count", devices.size()},
                  {"devices", devices}};
    hub->event_handler_advertisement(event);
    badge_inputs.push_back(event);
  }
  // Other devices: a collector on the process-wide policy, frames 2 s apart.
  core::FakeClock clock;
  bridge::adv_other::OtherDevicesCollector col("BRIDGE-A", nullptr, &clock);
  std::vector<Json> other_inputs;
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < 20 + step; ++i)
      col.observe("11:22:33:44:55:" + std::to_string(10 + i), -60 - (i + step) % 9,
                  {.addr_type = i % 2, .name = std::string("Phone ") + std::to_string(i), .data = std::string("\x1A\xFF", 2)});
    const auto frame = col.frame();
    ASSERT_TRUE(frame);
    hub->event_handler_advertisement(*frame);
    other_inputs.push_back(*frame);
    clock.advance(2s);
  }
  sub.join();

  codec::AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  std::vector<codec::Value> badge_msgs, other_msgs;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    const auto sp = line.find(' ');
    // mosquitto_sub's own notes ("Timed out") are not messages.
    if (sp == std::string::npos || line.rfind("ite/", 0) != 0) continue;
    std::string raw;
    for (std::size_t i = sp + 1; i + 1 < line.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    const std::string topic = line.substr(0, sp);
    auto msg = re.feed(topic, raw, 0.0);
    ASSERT_TRUE(msg) << topic;
    (topic == "ite/adv/me1" ? badge_msgs : other_msgs).push_back(*msg);
  }
  ASSERT_EQ(badge_msgs.size(), badge_inputs.size()) << captured.substr(0, 400);
  ASSERT_EQ(other_msgs.size(), other_inputs.size());

  const std::set<std::string> stats = {"count", "rssi_min", "rssi_max", "rssi_mean"};
  for (std::size_t s = 0; s < badge_inputs.size(); ++s) {
    const Json rebuilt = badge_msgs[s].find("summary")->to_json();
    const bool key = *badge_msgs[s].find("adv_stream")->find("frame") == codec::Value("key");
    const Json& in = badge_inputs[s]["devices"];
    ASSERT_EQ(rebuilt["devices"].size(), in.size()) << s;
    for (std::size_t r = 0; r < in.size(); ++r)
      for (const auto& [k, v] : in[r].items()) {
        // A present device's window is the receiver's own extension in deltas.
        if (!key && stats.count(k) && in[r]["rssi_mean"].is_number()) continue;
        EXPECT_EQ(codec::ident_key(codec::Value::from_json(rebuilt["devices"][r][k])),
                  codec::ident_key(codec::Value::from_json(v)))
            << "summary " << s << " row " << r << " key " << k;
      }
  }
  for (std::size_t f = 0; f < other_inputs.size(); ++f) {
    const Json back = bridge::adv_other_stream::from_stream_summary(other_msgs[f].find("summary")->to_json(),
                                                                    other_inputs[f]["timestamp"],
                                                                    other_inputs[f]["window_seconds"]);
    std::map<std::string, Json> by_mac;
    for (const auto& r : back["devices"]) by_mac[r["mac"]] = r;
    const Json& in = other_inputs[f];
    ASSERT_EQ(back["device_count"], in["device_count"]);
    for (const auto& r : in["devices"]) {
      const Json& got = by_mac.at(r["mac"]);
      for (const auto& [k, v] : r.items()) {
        if (k == "rssi_mean") {
          EXPECT_DOUBLE_EQ(got[k].get<double>(),
                           in["_rssi_sums"][r["mac"].get<std::string>()].get<double>() / r["count"].get<double>());
        } else {
          EXPECT_EQ(got[k], v) << "frame " << f << " key " << k;
        }
      }
    }
  }
  // Nothing went out as JSON under "compact".
  EXPECT_TRUE(broker_->log().find("'ite/machines/me1/advertisements'") == std::string::npos);
}

}  // namespace
}  // namespace talvenor::events
