/*
 * Exercises the path of an update channel address: telling an address from a channel name,
 * reducing it to a key, refusing it with a reason, reading it from policy and wording it for the
 * page. The fixture gives every test a temporary registry and host lists that name one mirror for
 * the agent and one for bridge firmware, so the outcome does not hang on the PC's own settings.
 * Most checks compare whole texts; where only the opening matters, `rfind(text, 0)` serves as a
 * prefix test.
 */
#include "ui/settings_ui_channels.h"

#include <gtest/gtest.h>

#include <map>

#include "bridge/bridge_fw_trust.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {
using talvenor::testing::ScopedEnv;

// Both addresses end in "/" because that is the form channel_key gives back, so each can be
// compared with its own key directly.
const std::string kMirror = "https://mirror.example.invalid/durer/prod/";
const std::string kFwMirror = "https://fw.example.invalid/fw/";

class SettingsUiChannels : public ::testing::Test {
 protected:
  // GoogleTest calls SetUp after the fixture's members are built, so the registry and the host
  // lists are already in place when the checks are installed.
  void SetUp() override { bridge::install_firmware_source_checks(); }
  platform::TempRegistry hive_{true};
  // This list holds kMirror's host and the next one kFwMirror's. An address on a host outside the
  // list is refused, as the "other.example.invalid" case shows.
  ScopedEnv durer_hosts_{"TALVENOR_DURER_UPDATE_HOSTS", "mirror.example.invalid"};
  ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", "fw.example.invalid"};
  ScopedEnv badge_hosts_{"TALVENOR_BADGE_FW_HOSTS", std::nullopt};
};

// Builds a state document with a single policy section in effect. The address is taken as Json and
// not as a string, so a test can pass a value of another type too.
Json policy_state(std::string_view section, Json channel_url) {
  return Json{{"effective", {{std::string(section), {{"mode", "latest"}, {"channel_url", std::move(channel_url)}}}}}};
}

TEST_F(SettingsUiChannels, ChannelAddressesAndTheirKeys) {
  // Blanks around the address and the case of the scheme are ignored. Plain http counts as an
  // address here, although channel_refusal later turns it down: this question only separates
  // addresses from channel names.
  for (const Json& yes : {Json("  HTTPS://mirror.example.invalid/x "), Json("http://plain.invalid/")}) {
    EXPECT_TRUE(is_channel_url(yes)) << yes;
  }
  for (const Json& no : {Json("STABLE"), Json(""), Json(nullptr), Json("ftp://files.invalid/")}) {
    EXPECT_FALSE(is_channel_url(no)) << no;
  }

  const std::string stable = update::channel_url("durer", "STABLE");
  // The next line drops the last character to get the spelling without a slash, which is right
  // only if that character is the slash; hence ASSERT and not EXPECT.
  ASSERT_EQ(stable.back(), '/');
  const std::string bare = stable.substr(0, stable.size() - 1);
  // The folder with its slash, without it, and with the database file's name appended are three
  // spellings of one channel and must share the key STABLE.
  for (const std::string& url : {stable, bare, stable + "installer_database.json"}) {
    EXPECT_EQ(channel_key("durer", url), "STABLE") << url;
  }
  const std::string fw_beta = update::channel_url("bridge", "BETA");
  EXPECT_EQ(channel_key("bridge", fw_beta + "firmware_database.json"), "BETA");
  // A query makes the address something other than the built-in folder, so the address itself is
  // the key, unchanged.
  EXPECT_EQ(channel_key("durer", stable + "?ring=2"), stable + "?ring=2");
  // Scheme and host case do not matter; the path's case and a port do.
  std::string upper = stable;
  upper.replace(0, 8, "HTTPS://");
  for (std::size_t i = 8; i < upper.find('/', 8); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(channel_key("durer", upper), "STABLE");
  const std::string host_end = stable.substr(0, stable.find('/', 8));
  // 443 is the usual https port, yet writing it out is enough to keep the address from being
  // folded into STABLE: the key is still an address.
  const auto with_port = channel_key("durer", host_end + ":443" + stable.substr(host_end.size()));
  ASSERT_TRUE(with_port.has_value());
  EXPECT_TRUE(is_channel_url(*with_port));
  // Only the key STABLE is ruled out here; the check does not fix what the lower-case path gives
  // instead.
  const auto lower_path = channel_key("durer", host_end + "/durer/stable/");
  EXPECT_NE(lower_path, "STABLE");

  // An address outside the built-in channels is its own key. A missing final slash is added, so
  // "…/durer/prod" and "…/durer/prod/" cannot become two different keys.
  EXPECT_EQ(channel_key("durer", kMirror), kMirror);
  EXPECT_EQ(channel_key("durer", "https://mirror.example.invalid/durer/prod"), kMirror);
  EXPECT_EQ(channel_refusal("durer", kMirror), std::nullopt);

  // One row per reason. Blank and null share a text that names the channel "None", while a real
  // channel name such as BETA is asked for as a full address. The last row has an acceptable
  // address but a kind that is neither "durer" nor "bridge".
  struct Refused {
    std::string kind;
    Json url;
    std::string reason;
  } refused[] = {
      {"durer", "", "Unknown release channel None. Choose one of STABLE, BETA, ALPHA, DEV."},
      {"durer", nullptr, "Unknown release channel None. Choose one of STABLE, BETA, ALPHA, DEV."},
      {"durer", "BETA", "Enter the channel's full address, starting with https://."},
      {"bridge", "http://fw.example.invalid/fw/",
       "The channel must use https://, not http://: an update channel decides what this PC installs."},
      {"durer", "https://user@mirror.example.invalid/x/", "A channel address cannot carry a user name or password."},
      {"durer", "https://mirror.example.invalid/x/#top", "A channel address cannot have a #fragment."},
      {"firmware", kMirror, "Unknown release kind 'firmware'"},
  };
  // The two functions must agree: whatever channel_refusal gives a reason for has no key.
  for (const auto& r : refused) {
    EXPECT_EQ(channel_refusal(r.kind, r.url), r.reason) << r.url;
    EXPECT_EQ(channel_key(r.kind, r.url), std::nullopt) << r.url;
  }
  // Only the start of this text is compared. It must name the host that was refused and not the
  // whole address.
  const auto elsewhere = channel_refusal("durer", "https://other.example.invalid/durer/");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->rfind("other.example.invalid is not an allowed agent update host.", 0), 0u) << *elsewhere;
}

TEST_F(SettingsUiChannels, PolicyChannelRefusalAndSource) {
  // Each kind reads its own section: "durer" reads durer_update_policy and "bridge" reads
  // fw_policy. A firmware address therefore gives the agent no policy channel.
  EXPECT_EQ(policy_channel(policy_state("durer_update_policy", kMirror), "durer"), kMirror);
  EXPECT_EQ(policy_channel(policy_state("fw_policy", kFwMirror), "bridge"), kFwMirror);
  EXPECT_EQ(policy_channel(policy_state("fw_policy", kFwMirror), "durer"), std::nullopt);
  // A policy may spell out the folder of a built-in channel. That is the ordinary BETA channel, so
  // it yields neither a policy channel nor a refusal.
  const Json beta_folder = policy_state("durer_update_policy", update::channel_url("durer", "BETA"));
  EXPECT_EQ(policy_channel(beta_folder, "durer"), std::nullopt);
  EXPECT_EQ(policy_channel_refusal(beta_folder, "durer"), std::nullopt);

  // The refusal carries the value with its blanks trimmed, "BETA" for " BETA ", as that text is
  // later shown to the user.
  EXPECT_EQ(policy_channel_refusal(policy_state("durer_update_policy", " BETA "), "durer"),
            (Refusal{"BETA", "Enter the channel's full address, starting with https://."}));
  const auto http = policy_channel_refusal(policy_state("fw_policy", "http://fw.example.invalid/fw/"), "bridge");
  ASSERT_TRUE(http.has_value());
  // The reason is set into a longer sentence, so its first letter is lowered: "The channel must"
  // becomes "the channel must".
  EXPECT_EQ(refused_policy_text("bridge", *http, "set by Group Policy"),
            "Your update policy (set by Group Policy) names http://fw.example.invalid/fw/, and this PC refuses it: the "
            "channel must use https://, not http://: an update channel decides what this PC installs. Automatic "
            "bridge firmware updates are on hold until the policy is fixed.");
  // Without a source the brackets are left out. All three closing dots of "Bad address..." are
  // dropped before the sentence gets its own single one.
  EXPECT_EQ(refused_policy_text("durer", {"x", "Bad address..."}),
            "Your update policy names x, and this PC refuses it: bad address. Automatic durer updates are on hold "
            "until the policy is fixed.");

  // No decision (a map expected where a text stands): no channel, no refusal.
  const Json broken = {{"effective", "not a map"}};
  EXPECT_EQ(policy_channel(broken, "durer"), std::nullopt);
  EXPECT_EQ(policy_channel_refusal(broken, "durer"), std::nullopt);

  // Two layers name the same address, so only the order of precedence can decide the answer: the
  // session override comes before Group Policy.
  Json layers;
  layers["overrides"]["overrides"]["fw_policy"] = {{"channel_url", kFwMirror}};
  layers["registry"]["policy"]["overlay"]["fw_policy"] = {{"channel_url", kFwMirror}};
  EXPECT_EQ(policy_channel_source(layers, "bridge"), "set by a session override");
  // A blank address in the override counts as not set, and the search goes on to the next layer.
  layers["overrides"]["overrides"]["fw_policy"]["channel_url"] = "";
  EXPECT_EQ(policy_channel_source(layers, "bridge"), "set by Group Policy");
  // Only the agent's section is filled in, so the same document gives a source for "durer" and an
  // empty text for "bridge".
  Json local;
  local["registry"]["local"]["overlay"]["durer_update_policy"] = {{"channel_url", kMirror}};
  EXPECT_EQ(policy_channel_source(local, "durer"), "set on this PC's Updates page");
  EXPECT_EQ(policy_channel_source(local, "bridge"), "");
  // This form has no registry or override layers; the address lies in the bridge settings and so
  // speaks for bridges only.
  const Json older = {{"qdm", {{"bridge_settings", {{"update_channel_url", kFwMirror}, {"firmware_policy", {{"mode", "latest"}}}}}}}};
  EXPECT_EQ(policy_channel_source(older, "bridge"), "set in QDM");
  EXPECT_EQ(policy_channel_source(older, "durer"), "");
}

TEST_F(SettingsUiChannels, InstallIntroOfEachCase) {
  Json both = policy_state("durer_update_policy", kMirror);
  // Adds a second section beside the first, so both kinds have a policy channel and one sentence
  // can cover every device.
  both["effective"]["fw_policy"] = {{"mode", "latest"}, {"channel_url", kFwMirror}};
  EXPECT_EQ(install_intro(both).rfind("Each device is checked against your organisation's update channel;", 0), 0u);
  // With a policy for one kind only, the text has to treat the agent and the bridges separately.
  EXPECT_EQ(install_intro(policy_state("durer_update_policy", kMirror)),
            "The agent is checked against your organisation's update channel and bridges against the STABLE, BETA and "
            "ALPHA channels; the newest release for each is offered. Other channels and older versions are under "
            "'Choose another version'.");
  EXPECT_EQ(install_intro(policy_state("fw_policy", kFwMirror)).rfind("Bridges are checked", 0), 0u);
  // A number where a map is expected reads as no policy at all and gives the standard text, not an
  // error.
  EXPECT_EQ(install_intro({{"effective", 5}}),
            "Each device is checked against the STABLE, BETA and ALPHA channels; the newest release for it is offered. "
            "DEV builds and older versions are under 'Choose another version'.");
}

// A list's labels are each key's own label, with the address's last piece where two keys
// would show the same one.
TEST_F(SettingsUiChannels, ListLabelsAreEachKeysLabelWithItsTailWhereTwoShareOne) {
  // 19 letters and ".com" make 23 characters, the longest host a label shows uncut.
  const std::string host23 = "abcdefghijklmnopqrs.com";
  // The list mixes channel names, two folders on one host, a host that occurs once, two addresses
  // whose host cannot be read, two folders on the longest uncut host, a blank key and the same
  // address in another case.
  const std::vector<std::string> keys = {
      "STABLE", "BETA", "https://abcdef.com/durer/", "https://abcdef.com/other/", "https://solo.invalid/x/",
      "https://[::1/x", "https://[::2/y", "https://" + host23 + "/a/abcdefghijklmnopqrst/", "https://" + host23 + "/b/",
      "", "https://ABCDEF.com/durer/"};
  for (const std::optional<std::string>& policy :
       {std::optional<std::string>(), std::optional<std::string>("https://abcdef.com/durer/")}) {
    // Counts how often each plain label occurs, which gives the expected result independently of
    // channel_labels.
    std::map<std::string, int> seen;
    for (const auto& key : keys) ++seen[channel_label(key, policy)];
    const std::vector<ListedLabel> labels = channel_labels(keys, policy);
    // The loop below indexes `labels` by the positions of `keys`, so the sizes must match before
    // it starts.
    ASSERT_EQ(labels.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string plain = channel_label(keys[i], policy);
      // The third argument of channel_label asks for the address's last piece. It is expected only
      // where the plain label was counted more than once.
      EXPECT_EQ(labels[i].label, seen[plain] > 1 ? channel_label(keys[i], policy, true) : plain) << keys[i];
      EXPECT_EQ(labels[i].address, is_channel_url(keys[i])) << keys[i];
    }
  }
  // Index 2 shares its host with another key and shows the folder "durer"; index 4 is alone on its
  // host and stays short.
  EXPECT_EQ(channel_labels(keys, std::nullopt)[2].label, "Custom channel (abcdef.com - durer)");
  EXPECT_EQ(channel_labels(keys, std::nullopt)[4].label, "Custom channel (solo.invalid)");
  EXPECT_TRUE(channel_labels({}, std::nullopt).empty());
}

TEST_F(SettingsUiChannels, LabelsCutTheHostToTheRoom) {
  EXPECT_EQ(channel_label("STABLE"), "STABLE");
  EXPECT_EQ(channel_label(nullptr), "");
  const std::string ten = "https://abcdef.com/durer/";
  EXPECT_EQ(channel_label(ten, ten), "Policy channel (abcdef.com)");
  // A policy that names some other address leaves this one a custom channel.
  EXPECT_EQ(channel_label(ten, std::string("https://other.invalid/")), "Custom channel (abcdef.com)");
  EXPECT_EQ(channel_label(ten), "Custom channel (abcdef.com)");

  const std::string host30 = "abcdefghijklmnopqrstuvwxyz.com";  // 30 characters
  ASSERT_EQ(host30.size(), 30u);
  // "Custom channel (" takes 16 characters and ")" one, which leaves 23 of 40 for the host. A host
  // of 30 is cut to 20 letters and "...", exactly 23.
  const std::string cut = channel_label("https://" + host30 + "/x/");
  EXPECT_EQ(cut, "Custom channel (abcdefghijklmnopqrst...)");
  EXPECT_EQ(cut.size(), 40u);
  const std::string host23 = "abcdefghijklmnopqrs.com";
  EXPECT_EQ(channel_label("https://" + host23 + "/x/"), "Custom channel (" + host23 + ")");

  const std::string segment20 = "abcdefghijklmnopqrst";
  // Host and tail share the same 23 characters: "abcde..." is 8, " - " is 3 and the tail is cut to
  // 12. The host gives way so that the tail, which tells the labels apart, stays readable.
  EXPECT_EQ(channel_label("https://" + host23 + "/a/" + segment20 + "/", std::nullopt, true),
            "Custom channel (abcde... - abcdefghijkl)");
  EXPECT_EQ(channel_label("https://" + host23 + "/a/" + segment20 + "/", std::nullopt, true).size(), 40u);
  // With no folder in the address there is no tail to add, whether or not it ends in a slash.
  EXPECT_EQ(channel_label("https://short.invalid/", std::nullopt, true), "Custom channel (short.invalid)");
  EXPECT_EQ(channel_label("https://short.invalid", std::nullopt, true), "Custom channel (short.invalid)");

  // User name, password and port are dropped and the case is lowered, so the label shows the bare
  // host.
  EXPECT_EQ(_channel_host("https://User:pw@Mirror.EXAMPLE:8443/x"), "mirror.example");
  for (const Json& none : {Json("STABLE"), Json("https://[::1/x"), Json(""), Json(nullptr)}) {
    EXPECT_EQ(_channel_host(none), "?") << none;
  }
  // An address without a readable host gets no tail, even when a path follows it.
  EXPECT_EQ(channel_label("https://[::1/x", std::nullopt, true), "Custom channel (?)");

  EXPECT_EQ(channel_words("BETA"), "the BETA channel");
  // The same address is worded by who chose it: the policy's is called the organisation's channel,
  // any other is quoted in full.
  EXPECT_EQ(channel_words(ten, ten), "your organisation's update channel (abcdef.com)");
  EXPECT_EQ(channel_words(ten), "the channel at " + ten);
  // Only someone who typed the address can correct it, so the advice to check it and the file name
  // are missing from the policy's text.
  EXPECT_EQ(nothing_at_text(ten, ten, "installer_database.json"),
            "Nothing is published on your organisation's update channel (" + ten + ").");
  EXPECT_EQ(nothing_at_text(ten, std::nullopt, "firmware_database.json"),
            "Nothing was found at " + ten + ". Check the address: the folder must contain firmware_database.json.");
  EXPECT_EQ(channel_origin(ten, ten), "It comes from your organisation's update channel:\n" + ten);
  EXPECT_EQ(channel_origin(ten), "It comes from the channel you entered:\n" + ten);
}

TEST_F(SettingsUiChannels, HostIsWhatPythonsSplitGives) {
  // The rows are included into the initializer, so each must give the address first and then its
  // host. A row without a host expects "?".
  const struct {
    const char* address;
    std::optional<std::string> host;
  } table[] = {
#include "ui/settings_ui_update_card_hosts.inc"
  };
  for (const auto& row : table) EXPECT_EQ(_channel_host(row.address), row.host.value_or("?")) << row.address;
}

TEST_F(SettingsUiChannels, CustomChannelHelpNamesTheExtraHosts) {
  const auto [fw_help, fw_example] = custom_channel_help("bridge");
  EXPECT_EQ(fw_example, std::nullopt);
  EXPECT_EQ(fw_help,
            "Enter the web address (https) of the folder that holds firmware_database.json. It must be on "
            "releases.talvenor.invalid or on a server listed in the registry value FirmwareHosts "
            "(HKLM\\SOFTWARE\\Talvenor\\Durer). On this PC, FirmwareHosts lists fw.example.invalid.");
  // This local value takes the place of the fixture's for the rest of the test. The hosts are
  // listed in lower case and in alphabetical order, whatever order the setting has.
  ScopedEnv two("TALVENOR_DURER_UPDATE_HOSTS", "zeta.invalid, Alpha.invalid");
  const auto durer = custom_channel_help("durer");
  EXPECT_NE(durer.first.find(" On this PC, DurerUpdateHosts lists alpha.invalid, zeta.invalid."), std::string::npos)
      << durer.first;
  // Declared after `two`, so it is destroyed before it: C++ unwinds locals in reverse order.
  ScopedEnv none("TALVENOR_DURER_UPDATE_HOSTS", std::nullopt);
  EXPECT_NE(custom_channel_help("durer").first.find(" On this PC, DurerUpdateHosts lists no server yet."),
            std::string::npos);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
