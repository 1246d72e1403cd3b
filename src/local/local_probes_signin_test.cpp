/*
 * Exercises the credential-provider exclusion list, the S mode probe, the cloud-sync summary and
 * the security-key sign-in record against an in-memory registry instead of the machine's own. A
 * test fills a Signin with registry values, scripted failures or a lockdown answer, passes its
 * Machine to the probe and compares the returned Record, often with the order of its keys. The
 * lower-level probes come first, because security_key_signin combines their results: an exception
 * that excluded_providers lets through turns into an error key there. Registry state lives in the
 * ScriptedHklm that the Signin and its Machine share, so it has to be set up before the probe call
 * it is meant to affect.
 */
#include "local/local_probes_signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "local/hklm_fake.h"

namespace talvenor::local::local_setup {
namespace {

using ::testing::ElementsAre;

// Held as std::string so that subkeys can be appended with +, as in kProviders + "\\" + kA.
const std::string kExcluded(EXCLUDED);
const std::string kProviders(PROVIDERS);
const std::string kGpo(FIDO_GPO);
const std::string kCsp(FIDO_CSP);
const std::string kSharedPc(SHARED_PC);
const std::string kFido(FIDO_CREDPROV_CLSID);
// kA has digits only, so upper-casing leaves it as it is and it can stand both as input and as
// expected result. kLowerB and kUpperB are one CLSID in two cases and show that results come back
// in upper case.
constexpr const char* kA = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kLowerB = "{abcdef01-2345-6789-abcd-ef0123456789}";
constexpr const char* kUpperB = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";

// The record keeps its keys in insertion order, so this list lets a test pin the order in which a
// probe adds them.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Member order matters: machine's initialiser copies the hklm pointer, so hklm must be declared,
// and thereby built, first. After lockdown() the machine holds a callback that captures this, so a
// Signin must stay where it is and outlive the probe call.
struct Signin {
  std::shared_ptr<ScriptedHklm> hklm = std::make_shared<ScriptedHklm>();
  // Only the registry is supplied. The empty members leave lockdown_mode unset, which _s_mode
  // reports as unknown.
  Machine machine{hklm, {}, {}, {}};
  int s_mode_calls = 0;

  void exclusion_list(std::string_view text) {
    hklm->set_value(kExcluded, "ExcludedCredentialProviders", platform::RegistryValue::sz(text));
  }
  // The empty value name is the key's default value, where a ProgID's CLSID is stored.
  void progid(const std::string& name, const std::string& clsid) {
    hklm->set_string("SOFTWARE\\Classes\\" + name + "\\CLSID", "", clsid);
  }
  // The answer counts only when result is 0; a mode above 0 then means S mode. Each query raises
  // s_mode_calls, so a test can tell whether the probe asked at all.
  void lockdown(std::int32_t result, std::int32_t mode) {
    machine.lockdown_mode = [this, result, mode] {
      ++s_mode_calls;
      return LockdownAnswer{result, mode};
    };
  }
};

// ------------------------------------------------------------ the CLSID check

TEST(LocalSetupClsid, HandWrittenPatternCoversTheWholeText) {
  EXPECT_TRUE(CLSID_RE(kA));
  EXPECT_TRUE(CLSID_RE(kLowerB));
  EXPECT_TRUE(CLSID_RE("{aBcDeF01-2345-6789-AbCd-eF0123456789}"));
  // Near misses: no braces, a blank or line feed at either end, a group one digit short or long, a
  // hyphen moved by one place, a letter beyond f, wrong separators and a fullwidth digit. That
  // last literal is split after \x91 because a hex escape would otherwise swallow the digits that
  // follow it.
  for (const char* bad : {"11111111-2222-3333-4444-555555555555", "{11111111-2222-3333-4444-555555555555} ",
                          " {11111111-2222-3333-4444-555555555555}", "{11111111-2222-3333-4444-555555555555}\n",
                          "{11111111-2222-3333-4444-55555555555}", "{11111111-2222-3333-4444-5555555555555}",
                          "{1111111-12222-3333-4444-555555555555}", "{11111111-2222-3333-4444-55555555555g}",
                          "{11111111_2222-3333-4444-555555555555}", "(11111111-2222-3333-4444-555555555555)",
                          "{\xEF\xBC\x91" "1111111-2222-3333-4444-55555555555}", ""}) {
    EXPECT_FALSE(CLSID_RE(bad)) << bad;
  }
}

// A text that is already a CLSID is only upper-cased; another text is looked up as a ProgID, and
// the CLSID found there must pass the same full-text check. That is why Acme.Bare, whose GUID has
// no braces, gives nothing.
TEST(LocalSetupClsid, EntriesResolveAsClsidsOrRegisteredProgIds) {
  Signin s;
  s.progid("Acme.Provider", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
  s.progid("Acme.Broken", "not a guid");
  s.progid("Acme.Bare", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  // The default value exists but is a number, so the entry is unusable just like one with no
  // registration.
  s.hklm->set_dword("SOFTWARE\\Classes\\Acme.Number\\CLSID", "", 1);
  EXPECT_EQ(_clsid_of(kLowerB, s.machine), kUpperB);
  EXPECT_EQ(_clsid_of("Acme.Provider", s.machine), "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  // Registry key names ignore case, so the lower-case spelling finds the same registration.
  EXPECT_EQ(_clsid_of("acme.provider", s.machine), "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  EXPECT_EQ(_clsid_of("Acme.Broken", s.machine), std::nullopt);
  EXPECT_EQ(_clsid_of("Acme.Bare", s.machine), std::nullopt);
  EXPECT_EQ(_clsid_of("Acme.Number", s.machine), std::nullopt);
  EXPECT_EQ(_clsid_of("Acme.Unknown", s.machine), std::nullopt);
  EXPECT_EQ(_clsid_of("{aaaaaaaa-bbbb}", s.machine), std::nullopt);
  // Blanks are not trimmed: with the leading space this is a different, unregistered name.
  EXPECT_EQ(_clsid_of(" Acme.Provider", s.machine), std::nullopt);
  // A piece holding a backslash must not reach into the key tree: the lookup adds its own \CLSID,
  // and no such deeper key exists here.
  EXPECT_EQ(_clsid_of("Acme.Provider\\CLSID", s.machine), std::nullopt);
  // A lookup that fails in any way is an unusable entry, not an error.
  s.hklm->refuse_read("SOFTWARE\\Classes\\Acme.Provider\\CLSID");
  EXPECT_EQ(_clsid_of("Acme.Provider", s.machine), std::nullopt);
  s.hklm->create_key("SOFTWARE\\Classes\\Acme.Odd\\CLSID");
  // std::logic_error is no registry error, so this shows that the lookup also absorbs exceptions
  // of unrelated types.
  s.hklm->fail_with("SOFTWARE\\Classes\\Acme.Odd\\CLSID", std::make_exception_ptr(std::logic_error("bug")));
  EXPECT_EQ(_clsid_of("Acme.Odd", s.machine), std::nullopt);
}

// ------------------------------------------------------------ excluded_providers

TEST(LocalSetupExcluded, ListsResolveInOrderOrAreIgnoredWhole) {
  // The list counts as a whole or not at all. Empty pieces are skipped and duplicates kept, so
  // ",A,,A," gives A twice, but one bad piece empties clsids even when good ones came before it.
  // The message quotes the piece as Python's repr would: a blank after the comma shows up inside
  // the quotes, and a piece with an apostrophe gets double quotes.
  struct Case {
    const char* what;
    // No value here leaves the registry value unwritten, which must read the same as an empty
    // list. A value of another type is reported as ignored, even an empty multi-string.
    std::optional<platform::RegistryValue> value;
    Record expected;
  } cases[] = {
      {"no value", std::nullopt, {{"clsids", Record::array()}, {"ignored", nullptr}}},
      {"empty text", platform::RegistryValue::sz(""), {{"clsids", Record::array()}, {"ignored", nullptr}}},
      {"only commas", platform::RegistryValue::sz(",,,"), {{"clsids", Record::array()}, {"ignored", nullptr}}},
      {"two in order", platform::RegistryValue::sz(std::string(kLowerB) + "," + kA),
       {{"clsids", {kUpperB, kA}}, {"ignored", nullptr}}},
      {"commas at the ends and doubled", platform::RegistryValue::sz(std::string(",") + kA + ",," + kA + ","),
       {{"clsids", {kA, kA}}, {"ignored", nullptr}}},
      {"expand sz not expanded", platform::RegistryValue::expand_sz(std::string(kA) + ",%X%"),
       {{"clsids", Record::array()},
        {"ignored", "'%X%' is neither a CLSID nor a registered ProgID (comma-separated, no spaces)"}}},
      {"a progid", platform::RegistryValue::sz(std::string("Acme.Provider,") + kA),
       {{"clsids", {"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", kA}}, {"ignored", nullptr}}},
      {"blank after a comma", platform::RegistryValue::sz(std::string(kA) + ", " + kUpperB),
       {{"clsids", Record::array()},
        {"ignored", std::string("' ") + kUpperB +
                        "' is neither a CLSID nor a registered ProgID (comma-separated, no spaces)"}}},
      {"quote in the piece", platform::RegistryValue::sz("it's"),
       {{"clsids", Record::array()},
        {"ignored", "\"it's\" is neither a CLSID nor a registered ProgID (comma-separated, no spaces)"}}},
      {"dword", platform::RegistryValue::dword(1), {{"clsids", Record::array()}, {"ignored", NOT_A_STRING_VALUE}}},
      {"multi sz", platform::RegistryValue::multi_sz({kA}),
       {{"clsids", Record::array()}, {"ignored", NOT_A_STRING_VALUE}}},
      {"empty multi sz", platform::RegistryValue::multi_sz({}),
       {{"clsids", Record::array()}, {"ignored", NOT_A_STRING_VALUE}}},
      {"binary", platform::RegistryValue::binary("x"), {{"clsids", Record::array()}, {"ignored", NOT_A_STRING_VALUE}}},
  };
  for (const auto& c : cases) {
    // A new registry per case keeps one case's list from showing up in the next, above all in "no
    // value".
    Signin s;
    s.progid("Acme.Provider", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
    if (c.value) s.hklm->set_value(kExcluded, "ExcludedCredentialProviders", *c.value);
    const Record r = excluded_providers(s.machine);
    EXPECT_EQ(r, c.expected) << c.what;
    // Checked apart from the contents, since both keys must be there in this order even when
    // ignored is null.
    EXPECT_THAT(keys_of(r), ElementsAre("clsids", "ignored")) << c.what;
  }
}

// Later is registered and would resolve, so a probe that went on past Nope would show up as a
// third read.
TEST(LocalSetupExcluded, PiecesAfterTheFirstBadOneAreNotLookedUp) {
  Signin s;
  s.progid("Later", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
  s.exclusion_list("Nope,Later");
  // Taken after the setup, so that the difference counts only what the probe reads.
  const std::size_t before = s.hklm->reads;
  EXPECT_EQ(excluded_providers(s.machine)["ignored"],
            "'Nope' is neither a CLSID nor a registered ProgID (comma-separated, no spaces)");
  EXPECT_EQ(s.hklm->reads - before, 2u);  // the list and the first ProgID only
}

// A failed ProgID lookup merely spoils the list, but a refused read of the list itself has to
// throw. Otherwise an unreadable list would look like an empty one; security_key_signin relies on
// the exception to report excluded_error.
TEST(LocalSetupExcluded, RefusedKeyReachesTheCaller) {
  Signin s;
  s.exclusion_list(kA);
  s.hklm->refuse_read(kExcluded);
  EXPECT_THROW(excluded_providers(s.machine), HklmError);
}

// ------------------------------------------------------------ _s_mode

TEST(LocalSetupSMode, LockdownModeAnswers) {
  Signin s;
  // With no callback the answer is unknown, which is kept apart from false, "not in S mode".
  EXPECT_EQ(_s_mode(s.machine), std::nullopt) << "no lockdown library";
  s.lockdown(0, 0);
  EXPECT_EQ(_s_mode(s.machine), false);
  s.lockdown(0, 1);
  EXPECT_EQ(_s_mode(s.machine), true);
  // Mode 2 shows that the mode is not compared with 1 alone.
  s.lockdown(0, 2);
  EXPECT_EQ(_s_mode(s.machine), true);
  // The mode says 1, but a failed result makes it meaningless, so the answer is unknown and not
  // true. The cast is needed because the constant is too large for a signed 32-bit literal; it
  // turns negative.
  s.lockdown(static_cast<std::int32_t>(0x80070005), 1);
  EXPECT_EQ(_s_mode(s.machine), std::nullopt);
  // An exception from the callback also ends as unknown and does not reach the caller.
  s.machine.lockdown_mode = []() -> LockdownAnswer { throw std::runtime_error("entry point missing"); };
  EXPECT_EQ(_s_mode(s.machine), std::nullopt);
  EXPECT_EQ(_s_mode(), std::nullopt);
}

// ------------------------------------------------------------ cloud_sync_status

TEST(LocalSetupCloudSync, WhereSourceAndUrlFollowTheReaders) {
  // where follows from the opening words of the source text, matched with case: the lower-case
  // "policy registry" counts as default, as does an empty source. unreadable is separate from
  // enabled: a setting treated as off because it could not be read has enabled false and
  // unreadable true, while one without any state has enabled null.
  struct Case {
    settings::CloudSyncState state;
    std::string url;
    Record expected;
  } cases[] = {
      {{true, "Policy registry (SOFTWARE\\Policies\\Talvenor\\Durer)"}, "https://console.example/api/",
       {{"enabled", true},
        {"where", "policy"},
        {"source", "Policy registry (SOFTWARE\\Policies\\Talvenor\\Durer)"},
        {"unreadable", false},
        {"url", "https://console.example/api/"}}},
      {{false, "Durer registry (SOFTWARE\\Talvenor\\Durer)"}, "",
       {{"enabled", false},
        {"where", "machine"},
        {"source", "Durer registry (SOFTWARE\\Talvenor\\Durer)"},
        {"unreadable", false},
        {"url", ""}}},
      {{true, "default value"}, "u",
       {{"enabled", true}, {"where", "default"}, {"source", "default value"}, {"unreadable", false}, {"url", "u"}}},
      {{true, ""}, "u",
       {{"enabled", true}, {"where", "default"}, {"source", ""}, {"unreadable", false}, {"url", "u"}}},
      {{std::nullopt, "Policy registry (K): CloudSyncEnabled could not be read"}, "u",
       {{"enabled", nullptr},
        {"where", "policy"},
        {"source", "Policy registry (K): CloudSyncEnabled could not be read"},
        {"unreadable", true},
        {"url", "u"}}},
      {{false, "Durer registry (K): unreadable CloudSyncEnabled - treated as OFF"}, "u",
       {{"enabled", false},
        {"where", "machine"},
        {"source", "Durer registry (K): unreadable CloudSyncEnabled - treated as OFF"},
        {"unreadable", true},
        {"url", "u"}}},
      {{true, "policy registry (lower case)"}, "u",
       {{"enabled", true}, {"where", "default"}, {"source", "policy registry (lower case)"}, {"unreadable", false},
        {"url", "u"}}},
  };
  for (const auto& c : cases) {
    // Records the calls of the two readers, so that the test can require one call to each, the
    // state before the URL.
    std::vector<std::string> order;
    const Record r = cloud_sync_status(
        [&] {
          order.push_back("read");
          return c.state;
        },
        [&] {
          order.push_back("url");
          // Only the text of the URL setting reaches the record; the source given here must not
          // displace the one from the sync state.
          return settings::SourcedText{c.url, "default value"};
        });
    EXPECT_EQ(r, c.expected) << c.state.source;
    EXPECT_THAT(keys_of(r), ElementsAre("enabled", "where", "source", "unreadable", "url"));
    EXPECT_THAT(order, ElementsAre("read", "url"));
  }
}

// Neither reader's failure is turned into a field of the record. In the second half the state is
// read successfully, so the exception can only come from the URL reader.
TEST(LocalSetupCloudSync, ReaderFailuresReachTheCaller) {
  EXPECT_THROW(cloud_sync_status([]() -> settings::CloudSyncState { throw std::runtime_error("x"); },
                                 [] { return settings::SourcedText{}; }),
               std::runtime_error);
  EXPECT_THROW(cloud_sync_status([] { return settings::CloudSyncState{true, "default value"}; },
                                 []() -> settings::SourcedText { throw std::runtime_error("y"); }),
               std::runtime_error);
}

// ------------------------------------------------------------ security_key_signin

TEST(LocalSetupSecurityKey, PolicyRulesInTheirOrder) {
  using V = std::optional<platform::RegistryValue>;
  // An empty optional leaves the value unwritten, which differs from a written 0: an MDM value of
  // 0 decides the outcome, a missing one passes the decision on.
  const V none;
  const auto d = [](std::uint32_t v) { return V(platform::RegistryValue::dword(v)); };
  // Group Policy at 1 wins outright. Next an MDM value decides, on or off, and after it
  // AllowExternalDeviceSignon together with shared PC or S mode. A Group Policy 0 takes effect
  // last: with allow and shared both 1 the result is true from "Shared PC or S mode", but with
  // allow alone it is false from "Group Policy". Values of the wrong type count as not set.
  struct Case {
    const char* what;
    V gpo, mdm, allow, shared;
    // LockdownAnswer{1, 1} is a failed query despite its mode of 1, so that case stays "not set".
    std::optional<LockdownAnswer> lockdown;
    bool policy;
    const char* source;
  } cases[] = {
      {"nothing", none, none, none, none, {}, false, "not set"},
      {"gpo on beats mdm off", d(1), d(0), none, none, {}, true, "Group Policy"},
      {"gpo off, mdm on", d(0), d(1), none, none, {}, true, "MDM or a provisioning package"},
      {"mdm off alone", none, d(0), none, none, {}, false, "MDM or a provisioning package"},
      {"mdm off beats shared pc", none, d(0), d(1), d(1), {}, false, "MDM or a provisioning package"},
      {"shared pc", none, none, d(1), d(1), {}, true, "Shared PC or S mode"},
      {"shared pc with gpo off", d(0), none, d(1), d(1), {}, true, "Shared PC or S mode"},
      {"s mode", none, none, d(1), none, LockdownAnswer{0, 1}, true, "Shared PC or S mode"},
      {"s mode unknown", none, none, d(1), d(0), LockdownAnswer{1, 1}, false, "not set"},
      {"allow alone, not s mode", none, none, d(1), none, LockdownAnswer{0, 0}, false, "not set"},
      {"allow alone, gpo off", d(0), none, d(1), none, {}, false, "Group Policy"},
      {"allow off", none, none, d(0), d(1), LockdownAnswer{0, 1}, false, "not set"},
      {"gpo as text", V(platform::RegistryValue::sz("1")), none, none, none, {}, false, "not set"},
      {"mdm as qword", none, V(platform::RegistryValue::qword(1)), none, none, {}, false, "not set"},
  };
  for (const auto& c : cases) {
    Signin s;
    if (c.gpo) s.hklm->set_value(kGpo, "EnableFIDODeviceLogon", *c.gpo);
    if (c.mdm) s.hklm->set_value(kCsp, "UseSecurityKeyForSignin", *c.mdm);
    if (c.allow) s.hklm->set_value(kGpo, "AllowExternalDeviceSignon", *c.allow);
    if (c.shared) s.hklm->set_value(kSharedPc, "SharedPCMode", *c.shared);
    if (c.lockdown) s.lockdown(c.lockdown->result, c.lockdown->mode);
    const Record r = security_key_signin(s.machine);
    EXPECT_EQ(r["policy"], c.policy) << c.what;
    EXPECT_EQ(r["source"], c.source) << c.what;
    // The full set of keys when both parts succeed; a failed part replaces its own keys, as
    // EachPartFailsOnItsOwn shows.
    EXPECT_THAT(keys_of(r), ElementsAre("policy", "source", "registered", "disabled", "excluded_providers",
                                        "excluded_list_ignored", "excluded"))
        << c.what;
  }
}

// The one Signin is used throughout, so s_mode_calls adds up over the three probe calls and has to
// stay 0 until the last.
TEST(LocalSetupSecurityKey, SharedPcIsReadOnlyWhenAllowedAndSModeOnlyWithoutIt) {
  Signin s;
  s.lockdown(0, 1);
  s.hklm->set_dword(kSharedPc, "SharedPCMode", 1);
  // The shared-PC value and S mode are both on, yet without the allow value neither may lead to a
  // lockdown query.
  security_key_signin(s.machine);
  EXPECT_EQ(s.s_mode_calls, 0) << "no AllowExternalDeviceSignon";
  s.hklm->set_dword(kGpo, "AllowExternalDeviceSignon", 1);
  security_key_signin(s.machine);
  EXPECT_EQ(s.s_mode_calls, 0) << "SharedPCMode decides";
  // With shared PC off, S mode is the only condition left, so this call is the first that has to
  // ask.
  s.hklm->set_dword(kSharedPc, "SharedPCMode", 0);
  EXPECT_EQ(security_key_signin(s.machine)["source"], "Shared PC or S mode");
  EXPECT_EQ(s.s_mode_calls, 1);
}

TEST(LocalSetupSecurityKey, RegisteredDisabledAndExcluded) {
  // The provider's subkey name is matched without regard to case. Disabled is judged by truth and
  // not by number: a DWORD 0 is false, but the text "0" is a non-empty string and therefore
  // disables.
  struct Case {
    const char* what;
    std::string subkey;  // "" for not registered
    std::optional<platform::RegistryValue> disabled;
    bool registered, is_disabled;
  } cases[] = {
      {"not registered", "", std::nullopt, false, false},
      {"registered", kFido, std::nullopt, true, false},
      {"registered in lower case", "{f8a1793b-7873-4046-b2a7-1f318747f427}", std::nullopt, true, false},
      {"disabled 1", kFido, platform::RegistryValue::dword(1), true, true},
      {"disabled 0", kFido, platform::RegistryValue::dword(0), true, false},
      {"disabled as any text", kFido, platform::RegistryValue::sz("0"), true, true},
  };
  for (const auto& c : cases) {
    Signin s;
    // Another provider is present in each case, so "not registered" means absent from a filled
    // list and not an empty list.
    s.hklm->create_key(kProviders + "\\" + kA);
    if (!c.subkey.empty()) s.hklm->create_key(kProviders + "\\" + c.subkey);
    if (c.disabled) s.hklm->set_value(kProviders + "\\" + kFido, "Disabled", *c.disabled);
    const Record r = security_key_signin(s.machine);
    EXPECT_EQ(r["registered"], c.registered) << c.what;
    EXPECT_EQ(r["disabled"], c.is_disabled) << c.what;
  }
  // A list that cannot be enumerated holds nothing, and then Disabled is not
  // read (reading it here would fail the policy part).
  Signin s;
  s.hklm->set_dword(kProviders + "\\" + kFido, "Disabled", 1);
  // Only listing the subkeys is refused here, which the probe tolerates. A refused read of the
  // same key, as in the next test, fails the whole policy part.
  s.hklm->refuse_list(kProviders);
  s.hklm->refuse_read(kProviders + "\\" + kFido);
  const Record r = security_key_signin(s.machine);
  EXPECT_EQ(r["policy"], false);
  EXPECT_EQ(r["registered"], false);
  EXPECT_EQ(r["disabled"], false);

  Signin excluded;
  // The security-key provider is written in lower case, so excluded is true only because the
  // entries are upper-cased before the comparison.
  excluded.exclusion_list(std::string(kA) + ",{f8a1793b-7873-4046-b2a7-1f318747f427}");
  const Record e = security_key_signin(excluded.machine);
  // Two plain strings in braces make a JSON array, not a key with its value.
  EXPECT_EQ(e["excluded_providers"], (Record{kA, kFido}));
  EXPECT_TRUE(e["excluded_list_ignored"].is_null());
  EXPECT_EQ(e["excluded"], true);

  Signin ignored;
  // kFido itself is valid, but the blank before x spoils the second piece. The whole list is
  // dropped, so the provider is not excluded.
  ignored.exclusion_list(kFido + ", x");
  const Record i = security_key_signin(ignored.machine);
  EXPECT_EQ(i["excluded_providers"], Record::array());
  EXPECT_EQ(i["excluded_list_ignored"], "' x' is neither a CLSID nor a registered ProgID (comma-separated, no spaces)");
  EXPECT_EQ(i["excluded"], false);
}

TEST(LocalSetupSecurityKey, EachPartFailsOnItsOwn) {
  // Must exist before the first probe call and outlive the last one, because the check at the end
  // covers the messages of the three blocks together.
  core::logging::ScopedCapture log(LOGGER_NAME);
  {
    // Refused Credential Providers: the policy values were readable, yet
    // nothing of the policy part stays.
    Signin s;
    s.hklm->set_dword(kGpo, "EnableFIDODeviceLogon", 1);
    s.hklm->create_key(kProviders);
    s.hklm->refuse_read(kProviders);
    s.exclusion_list(kA);
    const Record r = security_key_signin(s.machine);
    // policy turns null and error takes the place of source, registered and disabled. The
    // exclusion part is still complete; excluded is false because the list names only kA.
    EXPECT_EQ(r, (Record{{"policy", nullptr},
                         {"error", "access denied: " + kProviders},
                         {"excluded_providers", {kA}},
                         {"excluded_list_ignored", nullptr},
                         {"excluded", false}}));
    EXPECT_THAT(keys_of(r), ElementsAre("policy", "error", "excluded_providers", "excluded_list_ignored", "excluded"));
  }
  {
    Signin s;
    s.hklm->set_dword(kGpo, "EnableFIDODeviceLogon", 1);
    s.exclusion_list(kA);
    // The mirror case: the list was written but cannot be read, so the single key excluded_error
    // replaces the three list keys and the policy part stays whole.
    s.hklm->refuse_read(kExcluded);
    const Record r = security_key_signin(s.machine);
    EXPECT_EQ(r, (Record{{"policy", true},
                         {"source", "Group Policy"},
                         {"registered", false},
                         {"disabled", false},
                         {"excluded_error", "access denied: " + kExcluded}}));
    EXPECT_THAT(keys_of(r), ElementsAre("policy", "source", "registered", "disabled", "excluded_error"));
  }
  {
    Signin s;
    s.hklm->create_key(kGpo);
    s.hklm->refuse_read(kGpo);
    s.hklm->create_key(kExcluded);
    // Not a registry error, so the probe has to catch more than HklmError; the exception's own
    // text becomes the error value.
    s.hklm->fail_with(kExcluded, std::make_exception_ptr(std::logic_error("odd")));
    const Record r = security_key_signin(s.machine);
    // Even with both parts failed the probe returns a record and does not throw.
    EXPECT_THAT(keys_of(r), ElementsAre("policy", "error", "excluded_error"));
    EXPECT_EQ(r["excluded_error"], "odd");
  }
  // The first block logs a policy failure, the second a list failure and the third both in that
  // order, which makes four messages.
  EXPECT_THAT(log.handler().messages_at(core::logging::DEBUG),
              ElementsAre("local_setup: security-key policy unreadable", "local_setup: exclusion list unreadable",
                          "local_setup: security-key policy unreadable", "local_setup: exclusion list unreadable"));
}

}  // namespace
}  // namespace talvenor::local::local_setup
