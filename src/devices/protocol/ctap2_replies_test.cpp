/*
 * Tests the reply parsers with hand-built CBOR and byte strings, then against python3-fido2. Small
 * builders assemble getInfo maps, the authenticator data header, a P-256 key and an attested
 * credential, and the tests join these into whole inputs or cut them short. Refusals are mostly
 * compared by their exact message text. In the fido2 comparison each fixture is rendered as one
 * line of text by our_reading and by a Python script, and the lines must be equal.
 */
#include "devices/protocol/ctap2_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/bytes.h"
#include "devices/protocol/ctap2_client.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;

// Gives the message of the std::invalid_argument that f throws, or an empty string if it throws
// nothing. Other exceptions, such as a cbor::DecodeError, are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Uses encode rather than encode_canonical so that the keys stay in the order they were added; the
// key lists in the expected messages depend on it.
std::string info_bytes(cbor::Map m) { return cbor::encode(cbor::Value(std::move(m))); }

const std::string kAaguid(16, '\x11');

TEST(GetInfoReply, DefaultsForAbsentMembers) {
  cbor::Map m;
  // Just the two mandatory members, so the remaining fields must come from their defaults.
  m.emplace_back(1, cbor::Array{cbor::Value("FIDO_2_1")});
  m.emplace_back(3, cbor::Value::bytes(kAaguid));
  const std::string raw = info_bytes(m);
  const Info info = parse_get_info_response(raw);
  EXPECT_EQ(info.raw, raw);
  EXPECT_EQ(info.versions, cbor::Value(cbor::Array{cbor::Value("FIDO_2_1")}));
  EXPECT_EQ(info.aaguid, cbor::Value::bytes(kAaguid));
  for (const cbor::Value* empty_list : {&info.extensions, &info.pin_uv_protocols, &info.transports}) {
    EXPECT_EQ(*empty_list, cbor::Value(cbor::Array{}));
  }
  EXPECT_EQ(info.options, cbor::Value(cbor::Map{}));
  EXPECT_EQ(info.certifications, cbor::Value(cbor::Map{}));
  EXPECT_EQ(info.max_msg_size, cbor::Value(1024));
  EXPECT_EQ(info.force_pin_change, cbor::Value(false));
  EXPECT_EQ(info.min_pin_length, cbor::Value(4));
  EXPECT_EQ(info.max_rpids_for_min_pin, cbor::Value(0));
  // These eight have no default, so a caller can tell an absent member from one that was sent.
  for (const auto* none : {&info.max_creds_in_list, &info.max_cred_id_length, &info.algorithms,
                           &info.max_large_blob, &info.firmware_version, &info.max_cred_blob_length,
                           &info.uv_modality, &info.remaining_disc_creds}) {
    EXPECT_FALSE(none->has_value());
  }
}

TEST(GetInfoReply, EveryMemberTakenAsItArrivedAndUnknownKeysKept) {
  cbor::Map m;
  // Each value is ten times its key, which shows which member a field was filled from: 0x12 is 18,
  // so uv_modality must be 180.
  for (int k = 1; k <= 0x14; ++k) m.emplace_back(k, k * 10);
  m.emplace_back(0x20, "extra");
  const Info info = parse_get_info_response(info_bytes(m));
  // Twenty members plus the unknown key 0x20.
  ASSERT_EQ(info.data.size(), 21u);
  // Keys start at 1, so index 0x10 holds key 0x11.
  EXPECT_EQ(info.data[0x10].first, cbor::Value(0x11));  // 0x11 kept in data only
  EXPECT_EQ(info.data[20].first, cbor::Value(32));
  // VERSIONS should be a list, yet the integer 10 is stored as it came.
  EXPECT_EQ(info.versions, cbor::Value(10));  // no type check
  EXPECT_EQ(info.aaguid, cbor::Value(30));
  EXPECT_EQ(info.max_msg_size, cbor::Value(50));
  EXPECT_EQ(info.max_rpids_for_min_pin, cbor::Value(160));
  EXPECT_EQ(info.uv_modality, cbor::Value(180));
  EXPECT_EQ(info.remaining_disc_creds, cbor::Value(200));
  EXPECT_EQ(info.certifications, cbor::Value(190));
}

// Members are found by number wherever they sit; keys that only resemble a
// member number (0, 0x15, a text, a negative) fill no member.
TEST(GetInfoReply, MembersFoundInAnyOrderBesideLookAlikeKeys) {
  cbor::Map m;
  m.emplace_back(0, "zero");
  m.emplace_back(0x15, "twenty-one");
  m.emplace_back("1", "text one");
  m.emplace_back(-4, "minus four");
  // Descending order, after the four look-alikes, so a lookup that went by position would pick the
  // wrong values. Member 0x0D is 13 and must therefore read 1013.
  for (int k = 0x14; k >= 1; --k) m.emplace_back(k, k + 1000);
  const Info info = parse_get_info_response(info_bytes(m));
  // Four look-alikes plus twenty members; being no member does not remove a key from data.
  ASSERT_EQ(info.data.size(), 24u);
  EXPECT_EQ(info.data[0].first, cbor::Value(0));
  EXPECT_EQ(info.versions, cbor::Value(1001));
  EXPECT_EQ(info.extensions, cbor::Value(1002));
  EXPECT_EQ(info.aaguid, cbor::Value(1003));
  EXPECT_EQ(info.options, cbor::Value(1004));
  EXPECT_EQ(info.min_pin_length, cbor::Value(1013));
  EXPECT_EQ(info.firmware_version, cbor::Value(1014));
  EXPECT_EQ(info.certifications, cbor::Value(1019));
  EXPECT_EQ(info.remaining_disc_creds, cbor::Value(1020));

  // AAGUID is there, but the text "1" does not count as member 1, so VERSIONS is the one reported.
  // The message shows '1' in quotes and -1 bare, which tells the key types apart.
  cbor::Map only_look_alikes;
  only_look_alikes.emplace_back("1", 1);
  only_look_alikes.emplace_back(3, cbor::Value::bytes(kAaguid));
  only_look_alikes.emplace_back(-1, 1);
  EXPECT_EQ(error_of([&] { parse_get_info_response(info_bytes(only_look_alikes)); }),
            "Invalid CTAP2 GetInfo response: missing required VERSIONS field. Got keys: ['1', <AAGUID: 0x03>, -1]");
}

TEST(GetInfoReply, RefusalsNameTheMissingMemberAndListTheKeys) {
  const std::string versions = "Invalid CTAP2 GetInfo response: missing required VERSIONS field. Got keys: ";
  const std::string aaguid = "Invalid CTAP2 GetInfo response: missing required AAGUID field. Got keys: ";
  // Builds a reply from keys alone. The values are all 0, which is enough because only the
  // presence of the mandatory members is checked.
  const auto with = [](std::initializer_list<cbor::Value> keys) {
    cbor::Map m;
    for (const auto& k : keys) m.emplace_back(k, 0);
    return info_bytes(m);
  };
  // The first two replies lack both or only VERSIONS and are reported for VERSIONS; those with key
  // 1 get as far as the AAGUID check. The longest one covers the notation for each kind of key:
  // the text k' is put in double quotes because it contains a single quote, as Python does.
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {with({2, 3}), versions + "[<EXTENSIONS: 0x02>, <AAGUID: 0x03>]"},
      {with({}), versions + "[]"},
      {with({1}), aaguid + "[<VERSIONS: 0x01>]"},
      {with({1, 0x20, "k'", -5, cbor::Value::bytes("b"), true, 0x14}),
       aaguid + "[<VERSIONS: 0x01>, 32, \"k'\", -5, b'b', True, <REMAINING_DISC_CREDS: 0x14>]"},
      {cbor::encode(cbor::Value(cbor::Array{})), "Invalid CTAP2 GetInfo response: not a map"},
  };
  for (const auto& c : cases) {
    // The reply is printed in hex on a mismatch, since it is binary.
    EXPECT_EQ(error_of([&] { parse_get_info_response(c.reply); }), c.error) << core::hex_encode(c.reply);
  }
  // Trailing bytes are the decoder's refusal.
  EXPECT_THROW(parse_get_info_response(with({1, 3}) + std::string(1, 0)), cbor::DecodeError);
}

// Builds the 37-byte header: RP ID hash, flags and counter. The default counter is given with an
// explicit length of 4 because its bytes include zeros, which would otherwise end the string at
// once.
std::string auth_head(std::uint8_t flags, std::string counter = std::string("\x00\x00\x01\x00", 4)) {
  return std::string(32, '\xAB') + static_cast<char>(flags) + counter;
}

// An ES256 key: key type 2, algorithm -7, curve 1. The coordinates are filler, which is enough
// here because the parser checks that they are present and not that they form a point.
cbor::Value p256_key() {
  cbor::Map k;
  k.emplace_back(1, 2);
  k.emplace_back(3, -7);
  k.emplace_back(-1, 1);
  k.emplace_back(-2, cbor::Value::bytes(std::string(32, 'x')));
  k.emplace_back(-3, cbor::Value::bytes(std::string(32, 'y')));
  return k;
}

// Lays out a record as the parser expects it, with the length in big-endian order. The key is
// encoded canonically so that the result can be compared with the raw field of a parsed record.
std::string attested(const std::string& cred_id, const cbor::Value& key) {
  std::string out(16, '\x22');
  out += static_cast<char>(cred_id.size() >> 8);
  out += static_cast<char>(cred_id.size() & 0xFF);
  return out + cred_id + cbor::encode_canonical(key);
}

TEST(AuthenticatorData, LayoutFlagsAndShortReads) {
  const AuthenticatorData plain = parse_authenticator_data(auth_head(0x01));
  // The default counter bytes 00 00 01 00 read as big-endian; the wrong byte order would give
  // 65536.
  EXPECT_EQ(plain.counter, 256u);
  EXPECT_EQ(plain.rp_id_hash, std::string(32, '\xAB'));
  EXPECT_TRUE(plain.is_user_present());
  EXPECT_FALSE(plain.is_user_verified() || plain.is_attested() || plain.has_extension_data());
  EXPECT_FALSE(plain.credential_data || plain.extensions);

  // 0x81 is user present plus extension data, with no bytes behind the header. The flag is
  // reported, but there is nothing to decode.
  const AuthenticatorData flagged_empty = parse_authenticator_data(auth_head(0x81));
  EXPECT_TRUE(flagged_empty.has_extension_data());
  EXPECT_FALSE(flagged_empty.extensions);

  // Each input stops inside a different field, and the message names the size of that field and
  // what was left. Cut to 36 bytes, the header has 3 bytes for the 4-byte counter. With a length
  // of ff ff the credential ID needs 65535 bytes and finds 3. The literal "abc" stands apart from
  // the escape before it because a, b and c are hex digits and would be read as part of it.
  const struct {
    std::string data;
    std::string error;
  } bad[] = {
      {auth_head(0x01) + "x", "Wrong length"},
      {auth_head(0x01).substr(0, 36), "Not enough data to read (need: 4, had: 3)."},
      {std::string(), "Not enough data to read (need: 32, had: 0)."},
      {std::string(32, 'a'), "Not enough data to read (need: 1, had: 0)."},
      {auth_head(0x41), "Not enough data to read (need: 16, had: 0)."},
      {auth_head(0x41) + std::string(16, 'a') + "\x01", "Not enough data to read (need: 2, had: 1)."},
      {auth_head(0x41) + std::string(16, 'a') + "\xff\xff" + "abc", "Not enough data to read (need: 65535, had: 3)."},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(error_of([&] { parse_authenticator_data(c.data); }), c.error) << c.data.size();
  }
}

TEST(AuthenticatorData, AttestedCredentialThenExtensions) {
  cbor::Map ext;
  ext.emplace_back("credProtect", 2);
  const std::string data =
      auth_head(0xC5) + attested("cred-1", p256_key()) + cbor::encode_canonical(cbor::Value(ext));
  const AuthenticatorData ad = parse_authenticator_data(data);
  EXPECT_EQ(ad.raw, data);
  EXPECT_TRUE(ad.is_user_verified());
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(ad.credential_data);
  EXPECT_EQ(ad.credential_data->aaguid, std::string(16, '\x22'));
  EXPECT_EQ(ad.credential_data->credential_id, "cred-1");
  EXPECT_EQ(ad.credential_data->public_key.kind, CoseKey::Kind::es256);
  // The record's raw field ends with the key; the extension bytes behind it belong to the outer
  // record only.
  EXPECT_EQ(ad.credential_data->raw, attested("cred-1", p256_key()));
  ASSERT_TRUE(ad.extensions);
  EXPECT_EQ(*ad.extensions, cbor::Value(ext));
  // A cut extensions item is the decoder's error.
  EXPECT_THROW(parse_authenticator_data(auth_head(0x81) + "\xa1\x01"), cbor::DecodeError);
  // Built directly, nothing may follow the key.
  EXPECT_EQ(attested_credential_data_from_bytes(attested("c", p256_key())).credential_id, "c");
  // The same bytes with one more at the end: parse_attested_credential_data would hand back the
  // "z", while the direct form refuses it.
  EXPECT_EQ(error_of([&] { attested_credential_data_from_bytes(attested("c", p256_key()) + "z"); }),
            "Wrong length");
}

TEST(CoseKeys, KnownAlgorithmsNeedTheirParameters) {
  // Builds a key from an algorithm and the labels of its parameters. Every parameter gets the same
  // dummy bytes, as only the labels are checked.
  const auto key = [](std::int64_t alg, std::initializer_list<std::int64_t> params) {
    cbor::Map m;
    m.emplace_back(3, alg);
    for (auto p : params) m.emplace_back(p, cbor::Value::bytes("v"));
    return cbor::Value(m);
  };
  // An elliptic curve key needs three parameters, so -7 fails without -3, while -8 and -257 are
  // content with two. The unknown -999 passes with none. In the rows that fail, kind is not looked
  // at.
  const struct {
    cbor::Value key;
    CoseKey::Kind kind;
    bool fails;
  } cases[] = {
      {key(-7, {-1, -2, -3}), CoseKey::Kind::es256, false},
      {key(-35, {-1, -2, -3}), CoseKey::Kind::es384, false},
      {key(-8, {-1, -2}), CoseKey::Kind::eddsa, false},
      {key(-257, {-1, -2}), CoseKey::Kind::rs256, false},
      {key(-7, {-1, -2}), CoseKey::Kind::es256, true},
      {key(-257, {-1}), CoseKey::Kind::rs256, true},
      {key(-999, {}), CoseKey::Kind::unsupported, false},
      {cbor::Value(cbor::Array{}), CoseKey::Kind::unsupported, true},
      {cbor::Value(cbor::Map{}), CoseKey::Kind::unsupported, true},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      EXPECT_THROW(parse_cose_key(c.key), std::invalid_argument) << cbor::diagnostic(c.key);
      continue;
    }
    const CoseKey k = parse_cose_key(c.key);
    EXPECT_EQ(k.kind, c.kind) << cbor::diagnostic(c.key);
    // The map must come back whole, whether or not the algorithm is known.
    EXPECT_EQ(cbor::Value(k.map), c.key);
  }
}

// ---------------------------------------------------------------- python3-fido2 as oracle

std::string hexv(const cbor::Value& v) { return core::hex_encode(cbor::encode_canonical(v)); }
// Writes "-" for an absent value; hex never contains that character, so absent and present cannot
// be confused.
std::string hexo(const std::optional<cbor::Value>& v) { return v ? hexv(*v) : "-"; }

// Renders a reading in the same form as the Python script. The lines are compared as whole
// strings, so the field names, their order and the spacing must match what the script prints. A
// kind other than "info" is read as authenticator data.
std::string our_reading(const std::string& kind, const std::string& raw) {
  try {
    if (kind == "info") {
      const Info i = parse_get_info_response(raw);
      std::string out = "versions=" + hexv(i.versions) + " extensions=" + hexv(i.extensions) +
                        " aaguid=" + hexv(i.aaguid) + " options=" + hexv(i.options) +
                        " max_msg_size=" + hexv(i.max_msg_size) + " pin_uv_protocols=" + hexv(i.pin_uv_protocols) +
                        " max_creds_in_list=" + hexo(i.max_creds_in_list) +
                        " max_cred_id_length=" + hexo(i.max_cred_id_length) + " transports=" + hexv(i.transports) +
                        " algorithms=" + hexo(i.algorithms) + " max_large_blob=" + hexo(i.max_large_blob) +
                        " force_pin_change=" + hexv(i.force_pin_change) + " min_pin_length=" + hexv(i.min_pin_length) +
                        " firmware_version=" + hexo(i.firmware_version) +
                        " max_cred_blob_length=" + hexo(i.max_cred_blob_length) +
                        " max_rpids_for_min_pin=" + hexv(i.max_rpids_for_min_pin) + " uv_modality=" + hexo(i.uv_modality) +
                        " certifications=" + hexv(i.certifications) +
                        " remaining_disc_creds=" + hexo(i.remaining_disc_creds) + " keys=";
      // The keys are listed in reply order, which also compares the order of data. They are read
      // as integers without a check, so an info fixture must not use text keys.
      for (std::size_t k = 0; k < i.data.size(); ++k) {
        out += (k ? "," : "") + std::to_string(*i.data[k].first.as_int64());
      }
      return out;
    }
    const AuthenticatorData a = parse_authenticator_data(raw);
    const auto& cd = a.credential_data;
    return "rp=" + core::hex_encode(a.rp_id_hash) + " flags=" + std::to_string(a.flags) +
           " counter=" + std::to_string(a.counter) + " aaguid=" + (cd ? core::hex_encode(cd->aaguid) : "-") +
           " cred=" + (cd ? core::hex_encode(cd->credential_id) : "-") + " ext=" + hexo(a.extensions);
  } catch (const std::exception&) {
    // Any failure becomes the same word, so the comparison covers whether an input is refused and
    // not how.
    return "error";
  }
}

TEST(Ctap2RepliesOracle, AgreesWithFido2OnSharedFixtures) {
  // Holds all twenty members and one unknown key, so no default is used; the minimal reply further
  // down covers the defaults.
  cbor::Map full;
  full.emplace_back(1, cbor::Array{cbor::Value("U2F_V2"), cbor::Value("FIDO_2_1")});
  full.emplace_back(2, cbor::Array{cbor::Value("credProtect"), cbor::Value("hmac-secret")});
  full.emplace_back(3, cbor::Value::bytes(kAaguid));
  cbor::Map opts;
  opts.emplace_back("rk", true);
  opts.emplace_back("clientPin", false);
  full.emplace_back(4, opts);
  full.emplace_back(5, 2048);
  full.emplace_back(6, cbor::Array{cbor::Value(2), cbor::Value(1)});
  full.emplace_back(7, 8);
  full.emplace_back(8, 128);
  full.emplace_back(9, cbor::Array{cbor::Value("usb")});
  cbor::Map alg;
  alg.emplace_back("alg", -7);
  alg.emplace_back("type", "public-key");
  full.emplace_back(0x0A, cbor::Array{cbor::Value(alg)});
  full.emplace_back(0x0B, 1024);
  full.emplace_back(0x0C, true);
  full.emplace_back(0x0D, 6);
  full.emplace_back(0x0E, 0x050102);
  full.emplace_back(0x0F, 32);
  full.emplace_back(0x10, 1);
  full.emplace_back(0x11, 3);
  full.emplace_back(0x12, 2);
  full.emplace_back(0x13, cbor::Map{});
  full.emplace_back(0x14, 25);
  full.emplace_back(0x20, "vendor");
  cbor::Map minimal;
  minimal.emplace_back(1, cbor::Array{cbor::Value("FIDO_2_0")});
  minimal.emplace_back(3, cbor::Value::bytes(kAaguid));
  // A reply both sides must refuse, because AAGUID is mandatory.
  cbor::Map no_aaguid;
  no_aaguid.emplace_back(1, cbor::Array{cbor::Value("FIDO_2_0")});
  cbor::Map ext;
  ext.emplace_back("credProtect", 2);
  const std::string ext_bytes = cbor::encode_canonical(cbor::Value(ext));
  // Covers a full, a minimal and a refused info reply, then authenticator data with a credential,
  // with extensions, with both, with a stray byte and with the bare header.
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"info", info_bytes(full)},
      {"info", info_bytes(minimal)},
      {"info", info_bytes(no_aaguid)},
      {"authdata", auth_head(0x41) + attested("id-41", p256_key())},
      {"authdata", auth_head(0x81) + ext_bytes},
      {"authdata", auth_head(0xC5) + attested("id-c5", p256_key()) + ext_bytes},
      {"authdata", auth_head(0x01) + "x"},
      {"authdata", auth_head(0x01)},
  };
  std::string lines;
  // One fixture per line, as the kind, a space and the bytes in hex, because the raw bytes could
  // contain a line break.
  for (const auto& [kind, raw] : fixtures) lines += kind + " " + core::hex_encode(raw) + "\n";
  // The script reads its standard input, so the wrapper first points that at the file named in its
  // first argument. The run name __main__ makes the script run as if started directly.
  std::vector<std::string> theirs = testing::python_lines(
      "import runpy, sys\nsys.stdin = open(sys.argv[1])\n"
      "runpy.run_path(\"" TALVENOR_SOURCE_DIR "/tests/fixtures/ctap2_replies_oracle.py\", run_name=\"__main__\")\n",
      lines);
  // Python's error lines are cut to the bare word that our_reading returns.
  for (std::string& line : theirs) {
    if (line.rfind("error", 0) == 0) line = "error";  // the refusal texts are ours
  }
  // Must stop the test on a mismatch, since the loop below indexes theirs by the fixture number.
  ASSERT_EQ(theirs.size(), fixtures.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    EXPECT_EQ(our_reading(fixtures[i].first, fixtures[i].second), theirs[i]) << i;
  }
}

TEST(Ctap2RepliesOracle, StatusNamesAgreeWithFido2) {
  // Counts the names really compared, so that an empty or mostly skipped list cannot pass
  // unnoticed.
  std::size_t compared = 0;
  for (const std::string& line : testing::python_lines(
           "from fido2.ctap import CtapError\nfor e in CtapError.ERR:\n  print(\"%d %s\" % (e.value, e.name))\n", "")) {
    // stoi stops at the space: "49 PIN_INVALID" gives 49, which is 0x31, and the name is what
    // follows the space.
    const int code = std::stoi(line);
    const std::string name = line.substr(line.find(' ') + 1);
    // Codes from 0x80 up are ranges, not statuses; the oracle spells 0x3C "UV_BLOCKD".
    if (code >= 0x80 || code == 0x3C) continue;
    EXPECT_EQ(ctap_status_name(static_cast<std::uint8_t>(code)), name) << code;
    ++compared;
  }
  // A lower bound instead of an exact count, so the test still passes if the library knows further
  // statuses with matching names.
  EXPECT_GE(compared, 49u);
}

}  // namespace
}  // namespace talvenor::devices
