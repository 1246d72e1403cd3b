/*
 * Runs the machine probes and the registry readers against a scripted registry and hand-made
 * answers for the service manager and the join information, so that results do not depend on the
 * machine running the tests. Each test fills a Probes fixture, calls a reader or probe with its
 * Machine, and compares the whole record; several also pin the key order, the debug lines or the
 * number of registry reads. The readers come first because the probes' results rest on their rules
 * for absent, empty and refused values. Failure tests check that an error ends in a record with an
 * "error" text instead of an exception.
 */
#include "local/local_probes_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "local/hklm_fake.h"

namespace talvenor::local::local_setup {
namespace {

using ::testing::ElementsAre;

// Owned copies of the string_view constants, so that tests can append subkeys with operator+.
const std::string kJoinInfo(JOIN_INFO);
const std::string kTenantInfo(TENANT_INFO);
const std::string kWindowsNt(WINDOWS_NT);

// Keys in the order they were inserted, which ordered_json keeps, so a test can pin the order of a
// record as well as its values.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A Machine on a scripted registry with a countable join reader. The reader captures this, so a
// Probes must stay where it was built: a copy's reader would still count and answer through the
// original.
struct Probes {
  std::shared_ptr<ScriptedHklm> hklm = std::make_shared<ScriptedHklm>();
  // Declared after hklm because its initialiser copies that pointer; the other way round it would
  // copy an uninitialised member. The three empty members are the unit, join and lockdown readers.
  Machine machine{hklm, {}, {}, {}};
  int join_calls = 0;

  Probes() {
    // Reads the join member at call time, so a test may change p.join after construction and the
    // next probe sees it.
    machine.join_information = [this] {
      ++join_calls;
      return join;
    };
  }
  // Workgroup answer by default: status 2 is not a domain join. As a member it is initialised
  // before the constructor body runs, although it is written below it.
  JoinInformation join{std::string("WORKGROUP"), 2};
};

// ------------------------------------------------------------ registry readers

TEST(LocalSetupRegistry, ValuesComeInTheFormOfTheirType) {
  Probes p;
  const std::string key = "SOFTWARE\\Acme";
  p.hklm->set_value(key, "sz", platform::RegistryValue::sz("text"));
  p.hklm->set_value(key, "expand", platform::RegistryValue::expand_sz("%WINDIR%\\x"));
  p.hklm->set_value(key, "dword", platform::RegistryValue::dword(0));
  // 2^40 does not fit in 32 bits, so a reader that cut a REG_QWORD down to a DWORD would fail
  // here.
  p.hklm->set_value(key, "qword", platform::RegistryValue::qword(1ULL << 40));
  p.hklm->set_value(key, "multi", platform::RegistryValue::multi_sz({"a", "b"}));
  p.hklm->set_value(key, "binary", platform::RegistryValue::binary(std::string("\x01\x02", 2)));
  p.hklm->set_value(key, "big endian", platform::RegistryValue::dword_big_endian(7));
  p.hklm->set_value(key, "empty binary", platform::RegistryValue::binary(""));

  EXPECT_EQ(_reg_value(*p.hklm, key, "sz"), RegValue{std::string("text")});
  EXPECT_EQ(_reg_typed(*p.hklm, key, "expand"),
            std::make_pair(std::optional<RegValue>(std::string("%WINDIR%\\x")), std::optional<std::uint32_t>(2)));
  EXPECT_EQ(_reg_value(*p.hklm, key, "dword"), RegValue{std::uint64_t{0}});
  EXPECT_EQ(_reg_value(*p.hklm, key, "qword"), RegValue{std::uint64_t{1ULL << 40}});
  EXPECT_EQ(_reg_value(*p.hklm, key, "multi"), RegValue{(std::vector<std::string>{"a", "b"})});
  EXPECT_EQ(_reg_value(*p.hklm, key, "binary"), RegValue{RegBytes{std::string("\x01\x02", 2)}});
  // Only the little-endian DWORD type becomes a number; the big-endian 7 stays as its four stored
  // bytes. The explicit length is needed because the literal begins with zero bytes.
  EXPECT_EQ(_reg_value(*p.hklm, key, "big endian"), RegValue{RegBytes{std::string("\0\0\0\x07", 4)}});
  // As Python reads it: no data is none, whatever the type.
  EXPECT_EQ(_reg_typed(*p.hklm, key, "empty binary"),
            std::make_pair(std::optional<RegValue>(), std::optional<std::uint32_t>(3)));
  // An absent value has no type either, which sets it apart from the empty binary above, whose
  // type code 3 is still reported.
  EXPECT_EQ(_reg_typed(*p.hklm, key, "missing"), std::make_pair(std::optional<RegValue>(), std::optional<std::uint32_t>()));
  EXPECT_EQ(_reg_value(*p.hklm, "SOFTWARE\\Nothing", "x"), std::nullopt);
}

// The type decides, not the content: the text "1" and the QWORD 1 give none, as does a value typed
// REG_DWORD that holds a single byte.
TEST(LocalSetupRegistry, DwordReaderTakesOnlyDwords) {
  Probes p;
  p.hklm->set_dword("K", "zero", 0);
  p.hklm->set_string("K", "text one", "1");
  p.hklm->set_value("K", "qword", platform::RegistryValue::qword(1));
  p.hklm->set_value("K", "short", platform::RegistryValue::raw(platform::REG_DWORD, "\x01"));
  // A stored 0 is a number and not "absent". The security-key probe relies on this difference when
  // it names the source of a policy set to 0.
  EXPECT_EQ(_reg_dword(*p.hklm, "K", "zero"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(_reg_dword(*p.hklm, "K", "text one"), std::nullopt);
  EXPECT_EQ(_reg_dword(*p.hklm, "K", "qword"), std::nullopt);
  EXPECT_EQ(_reg_dword(*p.hklm, "K", "short"), std::nullopt);
  EXPECT_EQ(_reg_dword(*p.hklm, "K", "missing"), std::nullopt);
}

// A refused key must not look like a missing one, or a probe would report "not set" for something
// it was not allowed to read.
TEST(LocalSetupRegistry, OnlyNotFoundIsAbsorbed) {
  Probes p;
  p.hklm->set_dword("Refused", "v", 1);
  p.hklm->refuse_read("Refused");
  EXPECT_THROW(_reg_value(*p.hklm, "Refused", "v"), HklmError);
  EXPECT_THROW(_reg_subkeys(*p.hklm, "Refused"), HklmError);
  // An error that is not the registry's goes through every reader.
  p.hklm->create_key("Broken");
  p.hklm->fail_with("Broken", std::make_exception_ptr(std::logic_error("bug")));
  EXPECT_THROW(_reg_typed(*p.hklm, "Broken", "v"), std::logic_error);
  EXPECT_THROW(_reg_subkeys(*p.hklm, "Broken"), std::logic_error);
}

TEST(LocalSetupRegistry, SubkeysInOrderEmptyForMissingOrUnlistableKeys) {
  Probes p;
  // Created as b, A, c but listed as A, b, c, so creation order does not count; "deeper" is absent
  // because only direct subkeys are listed.
  p.hklm->create_key("Root\\b");
  p.hklm->create_key("Root\\A");
  p.hklm->create_key("Root\\c\\deeper");
  EXPECT_THAT(_reg_subkeys(*p.hklm, "Root"), ElementsAre("A", "b", "c"));
  p.hklm->create_key("Empty");
  EXPECT_TRUE(_reg_subkeys(*p.hklm, "Empty").empty());
  EXPECT_TRUE(_reg_subkeys(*p.hklm, "Missing").empty());
  // Here the enumeration itself is refused, which ends the list quietly. A key whose reading is
  // refused, as in the test before, throws instead.
  p.hklm->refuse_list("Root");
  EXPECT_TRUE(_reg_subkeys(*p.hklm, "Root").empty());
}

TEST(LocalSetupRegistry, SetAndTextForms) {
  EXPECT_FALSE(is_set(std::nullopt));
  EXPECT_FALSE(is_set(RegValue{std::uint64_t{0}}));
  EXPECT_FALSE(is_set(RegValue{std::string()}));
  EXPECT_FALSE(is_set(RegValue{std::vector<std::string>{}}));
  EXPECT_FALSE(is_set(RegValue{RegBytes{}}));
  // The text "0" is set although the number 0 is not: for a text only emptiness counts.
  EXPECT_TRUE(is_set(RegValue{std::string("0")}));
  EXPECT_EQ(text_of(RegValue{std::uint64_t{4294967295u}}), "4294967295");
  // Python's repr switches to double quotes for an item holding an apostrophe, so the two items
  // are quoted differently.
  EXPECT_EQ(text_of(RegValue{std::vector<std::string>{"a", "it's"}}), "['a', \"it's\"]");
  // The literal is split after \x01 because the A would otherwise be taken as a further
  // hexadecimal digit of the escape.
  EXPECT_EQ(text_of(RegValue{RegBytes{std::string("\x01" "A", 2)}}), "b'\\x01A'");
}

// ------------------------------------------------------------ service_state

TEST(LocalSetupService, UnitStatesMapToTheServiceWords) {
  // Columns are the unit's load, active and file states. A masked unit is present but disabled,
  // while "not-found" and "error" both give an absent service with nulls. An empty file state
  // reads as manual, and words without a mapping, such as "maintenance" and "bad", pass through
  // unchanged.
  struct Case {
    const char* load;
    const char* active;
    const char* file;
    Record expected;
  } cases[] = {
      {"loaded", "active", "enabled", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
      {"loaded", "reloading", "enabled-runtime", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
      {"loaded", "activating", "alias", {{"present", true}, {"state", "starting"}, {"start", "automatic"}}},
      {"loaded", "deactivating", "static", {{"present", true}, {"state", "stopping"}, {"start", "manual"}}},
      {"loaded", "inactive", "disabled", {{"present", true}, {"state", "stopped"}, {"start", "manual"}}},
      {"loaded", "failed", "indirect", {{"present", true}, {"state", "stopped"}, {"start", "manual"}}},
      {"loaded", "inactive", "generated", {{"present", true}, {"state", "stopped"}, {"start", "manual"}}},
      {"loaded", "active", "transient", {{"present", true}, {"state", "running"}, {"start", "manual"}}},
      {"loaded", "active", "", {{"present", true}, {"state", "running"}, {"start", "manual"}}},
      {"masked", "inactive", "masked", {{"present", true}, {"state", "stopped"}, {"start", "disabled"}}},
      {"loaded", "maintenance", "bad", {{"present", true}, {"state", "maintenance"}, {"start", "bad"}}},
      {"not-found", "inactive", "", {{"present", false}, {"state", nullptr}, {"start", nullptr}}},
      {"error", "inactive", "", {{"present", false}, {"state", nullptr}, {"start", nullptr}}},
  };
  core::logging::ScopedCapture log(LOGGER_NAME);
  for (const auto& c : cases) {
    Probes p;
    // An owned copy of the unit name, since the view handed to the callback need not outlive the
    // call.
    std::string asked;
    p.machine.unit_properties = [&](std::string_view unit) {
      asked = unit;
      return platform::UnitProperties{c.load, c.active, c.file, 0};
    };
    const Record record = service_state("Spooler", p.machine);
    EXPECT_EQ(record, c.expected) << c.load << " " << c.active << " " << c.file;
    EXPECT_THAT(keys_of(record), ElementsAre("present", "state", "start"));
    EXPECT_EQ(asked, "Spooler.service");
  }
  // An absent service is an ordinary answer, so even the "not-found" case leaves no debug line.
  EXPECT_EQ(log.messages().size(), 0u);
}

// The smart-card service is matched in any letter case and gets its socket unit; another name
// keeps its case and gains ".service".
TEST(LocalSetupService, ServiceNamesBecomeUnits) {
  EXPECT_EQ(unit_of_service("SCardSvr"), "pcscd.socket");
  EXPECT_EQ(unit_of_service("scardsvr"), "pcscd.socket");
  EXPECT_EQ(unit_of_service("CertPropSvc"), "CertPropSvc.service");
}

TEST(LocalSetupService, AManagerThatCannotBeAskedGivesTheFailureRecord) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Probes p;
  p.machine.unit_properties = [](std::string_view) -> platform::UnitProperties {
    throw platform::ServiceManagerError("no system bus");
  };
  const Record record = service_state("SCardSvr", p.machine);
  EXPECT_EQ(record, (Record{{"present", nullptr}, {"state", nullptr}, {"start", nullptr}, {"error", "no system bus"}}));
  EXPECT_THAT(keys_of(record), ElementsAre("present", "state", "start", "error"));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::logging::DEBUG);
  EXPECT_EQ(records[0].message, "local_setup: service SCardSvr unreadable");
  EXPECT_EQ(records[0].exc_message, "no system bus");

  // Something thrown that is not a std::exception carries no text, so the record falls back to a
  // fixed one.
  p.machine.unit_properties = [](std::string_view) -> platform::UnitProperties { throw 3; };
  EXPECT_EQ(service_state("X", p.machine)["error"], "unknown error");
}

// ------------------------------------------------------------ domain_membership

TEST(LocalSetupDomain, JoinStatusesGiveTheirWords) {
  // Only status 3 counts as joined. A missing name becomes an empty text, and a status without a
  // word of its own, here 9, is given as its decimal text.
  struct Case {
    std::optional<std::string> name;
    std::uint32_t status;
    Record expected;
  } cases[] = {
      {"WORKGROUP", 2, {{"joined", false}, {"name", "WORKGROUP"}, {"kind", "workgroup"}}},
      {"CORP", 3, {{"joined", true}, {"name", "CORP"}, {"kind", "domain"}}},
      {std::nullopt, 1, {{"joined", false}, {"name", ""}, {"kind", "not joined"}}},
      {std::nullopt, 0, {{"joined", false}, {"name", ""}, {"kind", "unknown"}}},
      {"X", 9, {{"joined", false}, {"name", "X"}, {"kind", "9"}}},
  };
  for (const auto& c : cases) {
    Probes p;
    p.join = {c.name, c.status};
    EXPECT_EQ(domain_membership(p.machine), c.expected) << c.status;
  }
}

TEST(LocalSetupDomain, ThisSystemHasNoJoinInformation) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  // With join_information empty the probe takes its failure path: joined is null, meaning it could
  // not be told, where false would claim that the machine is not joined.
  const Record record = domain_membership(Machine{std::make_shared<ScriptedHklm>(), {}, {}, {}});
  EXPECT_EQ(record, (Record{{"joined", nullptr},
                            {"name", ""},
                            {"kind", "unknown"},
                            {"error", "domain join information is not available on this system"}}));
  EXPECT_THAT(keys_of(record), ElementsAre("joined", "name", "kind", "error"));
  EXPECT_THAT(log.handler().messages_at(core::logging::DEBUG), ElementsAre("local_setup: join information unreadable"));
}

// ------------------------------------------------------------ entra_join

TEST(LocalSetupEntra, NoJoinEntryReadsNothingElse) {
  Probes p;
  const Record none{{"joined", false}, {"kind", "none"}, {"tenant_id", ""}, {"tenant_name", ""}};
  EXPECT_EQ(entra_join(std::nullopt, p.machine), none);
  // An existing JoinInfo without subkeys must read the same as no JoinInfo at all, since the join
  // is recognised by an entry below the key.
  p.hklm->create_key(kJoinInfo);
  p.hklm->set_string(kTenantInfo + "\\t1", "DisplayName", "Never read");
  const std::size_t reads_before = p.hklm->reads;
  EXPECT_EQ(entra_join(std::nullopt, p.machine), none);
  EXPECT_EQ(p.hklm->reads - reads_before, 2u);  // open and list JoinInfo only
  // Neither call found an entry, so the domain was never asked for: it only serves to tell hybrid
  // from entra.
  EXPECT_EQ(p.join_calls, 0);
}

TEST(LocalSetupEntra, JoinedReadsTenantAndDecidesHybridFromTheDomainRecord) {
  Probes p;
  // Two entries show that the first in listing order supplies the tenant: ABCDEF comes before ZZZ,
  // and its TenantId then names the subkey of TenantInfo that holds the display name.
  p.hklm->set_string(kJoinInfo + "\\ABCDEF", "TenantId", "11111111-2222");
  p.hklm->set_string(kJoinInfo + "\\ZZZ", "TenantId", "ignored-second-entry");
  p.hklm->set_string(kTenantInfo + "\\11111111-2222", "DisplayName", "Contoso");

  // Without a record the join information is read now.
  p.join = {std::string("CORP"), 3};
  EXPECT_EQ(entra_join(std::nullopt, p.machine),
            (Record{{"joined", true}, {"kind", "hybrid"}, {"tenant_id", "11111111-2222"}, {"tenant_name", "Contoso"}}));
  EXPECT_EQ(p.join_calls, 1);

  // Only a joined value of true makes the join hybrid. False, the null of a failed domain probe
  // and a record without the key all give "entra".
  struct Case {
    Record domain;
    const char* kind;
  } cases[] = {
      {{{"joined", true}, {"name", "CORP"}, {"kind", "domain"}}, "hybrid"},
      {{{"joined", false}, {"name", "WG"}, {"kind", "workgroup"}}, "entra"},
      {{{"joined", nullptr}, {"name", ""}, {"kind", "unknown"}, {"error", "x"}}, "entra"},
      {Record::object(), "entra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entra_join(c.domain, p.machine)["kind"], c.kind) << c.domain.dump();
  }
  EXPECT_EQ(p.join_calls, 1) << "a given domain record is used as it is";

  // On this system the domain probe fails, and the join reads "entra".
  Machine linux_machine{p.hklm, {}, {}, {}};
  EXPECT_EQ(entra_join(std::nullopt, linux_machine)["kind"], "entra");
}

TEST(LocalSetupEntra, TenantTextsFollowTheValues) {
  Probes p;
  const std::string entry = kJoinInfo + "\\E";
  p.hklm->create_key(entry);
  const std::size_t reads_before = p.hklm->reads;
  EXPECT_EQ(entra_join(Record{{"joined", false}}, p.machine),
            (Record{{"joined", true}, {"kind", "entra"}, {"tenant_id", ""}, {"tenant_name", ""}}));
  // An empty JoinInfo costs two reads; the existing entry adds just one here.
  EXPECT_EQ(p.hklm->reads - reads_before, 3u) << "TenantInfo is not read without a tenant";

  // A number 0 counts as not set, so the tenant id stays empty; 42 becomes the text "42", which
  // also serves as the subkey name below TenantInfo.
  p.hklm->set_dword(entry, "TenantId", 0);
  EXPECT_EQ(entra_join(Record{{"joined", false}}, p.machine)["tenant_id"], "");
  p.hklm->set_dword(entry, "TenantId", 42);
  p.hklm->set_string(kTenantInfo + "\\42", "DisplayName", "");
  const Record r = entra_join(Record{{"joined", false}}, p.machine);
  EXPECT_EQ(r["tenant_id"], "42");
  EXPECT_EQ(r["tenant_name"], "");
}

// Were the refusal absorbed, the list of entries would be empty and the record would wrongly say
// joined false, kind "none".
TEST(LocalSetupEntra, RefusedJoinKeyIsAFailureNotANoJoin) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Probes p;
  p.hklm->create_key(kJoinInfo + "\\E");
  p.hklm->refuse_read(kJoinInfo);
  const Record r = entra_join(std::nullopt, p.machine);
  EXPECT_THAT(keys_of(r), ElementsAre("joined", "kind", "tenant_id", "tenant_name", "error"));
  EXPECT_TRUE(r["joined"].is_null());
  EXPECT_EQ(r["kind"], "unknown");
  EXPECT_EQ(r["error"], "access denied: " + kJoinInfo);
  EXPECT_THAT(log.handler().messages_at(core::logging::DEBUG), ElementsAre("local_setup: Entra join unreadable"));
}

// ------------------------------------------------------------ windows_version

TEST(LocalSetupWindows, VersionRecordFromTheFourValues) {
  // The cases fix the limits: 21999 is Windows 10 and 22000 is Windows 11, while an
  // InstallationType containing "server" in any letter case wins over the build. Numbers may be
  // stored as text or as DWORD, and absent or empty values give 0 or an empty text.
  struct Case {
    const char* what;
    std::optional<platform::RegistryValue> build, ubr, display, installation;
    Record expected;
  } cases[] = {
      {"nothing recorded", {}, {}, {}, {},
       {{"build", 0}, {"ubr", 0}, {"display", ""}, {"server", false}, {"name", "Windows 10"}}},
      {"22000 is 11", platform::RegistryValue::sz("22000"), platform::RegistryValue::dword(2965),
       platform::RegistryValue::sz("21H2"), platform::RegistryValue::sz("Client"),
       {{"build", 22000}, {"ubr", 2965}, {"display", "21H2"}, {"server", false}, {"name", "Windows 11"}}},
      {"21999 is 10", platform::RegistryValue::sz("21999"), platform::RegistryValue::sz("7"), {}, {},
       {{"build", 21999}, {"ubr", 7}, {"display", ""}, {"server", false}, {"name", "Windows 10"}}},
      {"server whatever the build", platform::RegistryValue::sz("26100"), {}, {},
       platform::RegistryValue::sz("Server Core"),
       {{"build", 26100}, {"ubr", 0}, {"display", ""}, {"server", true}, {"name", "Windows Server"}}},
      {"server in any case", {}, {}, {}, platform::RegistryValue::sz("WindowsSERVER"),
       {{"build", 0}, {"ubr", 0}, {"display", ""}, {"server", true}, {"name", "Windows Server"}}},
      {"empty and zero", platform::RegistryValue::sz(""), platform::RegistryValue::dword(0),
       platform::RegistryValue::sz(""), platform::RegistryValue::sz(""),
       {{"build", 0}, {"ubr", 0}, {"display", ""}, {"server", false}, {"name", "Windows 10"}}},
      {"build as a number", platform::RegistryValue::dword(22631), {}, {}, {},
       {{"build", 22631}, {"ubr", 0}, {"display", ""}, {"server", false}, {"name", "Windows 11"}}},
  };
  for (const auto& c : cases) {
    Probes p;
    // Creates the key even when no value follows, so "nothing recorded" tests a present key with
    // missing values.
    p.hklm->create_key(kWindowsNt);
    if (c.build) p.hklm->set_value(kWindowsNt, "CurrentBuild", *c.build);
    if (c.ubr) p.hklm->set_value(kWindowsNt, "UBR", *c.ubr);
    if (c.display) p.hklm->set_value(kWindowsNt, "DisplayVersion", *c.display);
    if (c.installation) p.hklm->set_value(kWindowsNt, "InstallationType", *c.installation);
    const Record r = windows_version(p.machine);
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_THAT(keys_of(r), ElementsAre("build", "ubr", "display", "server", "name")) << c.what;
  }
}

TEST(LocalSetupWindows, UnreadableNumbersFailTheProbe) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  // One bad number fails the whole probe: with UBR "x1" the build is merely absent and would have
  // read as 0, yet the record holds a null build and the error.
  for (auto [name, value] : {std::pair{"CurrentBuild", "abc"}, std::pair{"UBR", "x1"}}) {
    Probes p;
    p.hklm->set_value(kWindowsNt, name, platform::RegistryValue::sz(value));
    const Record r = windows_version(p.machine);
    EXPECT_THAT(keys_of(r), ElementsAre("build", "error")) << name;
    EXPECT_TRUE(r["build"].is_null());
    EXPECT_EQ(r["error"], std::string("invalid literal for int() with base 10: '") + value + "'");
  }
  Probes refused;
  refused.hklm->create_key(kWindowsNt);
  refused.hklm->refuse_read(kWindowsNt);
  EXPECT_THAT(keys_of(windows_version(refused.machine)), ElementsAre("build", "error"));
  // One line for each failed probe: two from the loop and one from the refused key.
  EXPECT_EQ(log.handler().messages_at(core::logging::DEBUG).size(), 3u);
  EXPECT_TRUE(log.contains("local_setup: Windows version unreadable"));
}

}  // namespace
}  // namespace talvenor::local::local_setup
