// The badge firmware database's firmware_database.json against python3's
// json module: rows python wrote are read by the badge records and written
// back byte for byte as python's json.dumps(indent=4) (with the file's CR LF)
// gives them.
#include "badge/firmware/badge_update_database.h"

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badge {
namespace {
namespace fs = std::filesystem;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;

// Writes <name>.in.json (the rows, compact, keys in the order given) and
// <name>.want.json (each row with the twelve record keys in record order,
// absent ones null, as json.dumps(indent=4) with CR LF).
constexpr const char* kOracle = R"PY(
import json, sys
KEYS = ["filepath", "sd_version", "app_version", "commit_hash", "hw_version", "bl_version",
        "bl_downgradable", "sha256_digest", "nrf_util_path", "nrf_util_sha256_digest", "size",
        "root_package_name"]
out = sys.argv[1]
cases = {
    "empty": [],
    "published": [
        {"filepath": "Badge_2.1/Badge_APP_2.1.0+9f3c_HW_301_.zip", "sd_version": "7.2.0",
         "app_version": "2.1.0", "commit_hash": "9f3c", "hw_version": 301, "bl_version": 3,
         "bl_downgradable": False, "sha256_digest": "ab" * 32,
         "nrf_util_path": "nrf_util/" + "cd" * 32 + "/nrfutil.exe",
         "nrf_util_sha256_digest": "cd" * 32, "size": 123456, "root_package_name": "Badge_2.1"},
        {"filepath": "Badge_2.1/Badge_BL_4_HW_301_.zip", "bl_version": 4, "hw_version": 301,
         "bl_downgradable": True, "size": 0},
    ],
    # Keys in another order, missing keys, texts the badge reading refuses
    # to compare ("$(" parts), other JSON kinds and text outside ASCII: all
    # kept as they were read.
    "odd": [
        {"size": 2.5, "app_version": "1.2.$(BUILD)", "filepath": "B\u00e4dge \u2713 \U0001F600.zip",
         "hw_version": [3, 0, 1], "sd_version": "7.$(SD)", "commit_hash": "tab\tquote\" back\\slash"},
        {"root_package_name": "\u00e9\u0000\u001f\u007f", "hw_version": -1, "bl_version": 18446744073709551615,
         "bl_downgradable": None},
    ],
}
for name, rows in cases.items():
    with open(out + "/" + name + ".in.json", "w", encoding="utf-8") as f:
        f.write(json.dumps(rows, ensure_ascii=False, separators=(",", ":")))
    want = [{k: r.get(k) for k in KEYS} for r in rows]
    with open(out + "/" + name + ".want.json", "wb") as f:
        f.write(json.dumps(want, indent=4).replace("\n", "\r\n").encode("ascii"))
)PY";

TEST(BadgeDatabaseFile, RoundTripMatchesPythonJsonDumpsIndent4) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  talvenor::testing::TempDir dir("badge-db-json");
  const fs::path script = dir.write("oracle.py", kOracle);
  shell_output("python3 " + shell_quote(script.string()) + " " + shell_quote(dir.path().string()));
  for (const char* name : {"empty", "published", "odd"}) {
    SCOPED_TRACE(name);
    const std::string in = core::read_file(dir.path() / (std::string(name) + ".in.json"));
    const std::string want = core::read_file(dir.path() / (std::string(name) + ".want.json"));
    ASSERT_FALSE(want.empty());
    const FirmwareDatabase db = FirmwareDatabase::from_dict(nlohmann::json::parse(in));
    EXPECT_EQ(db.variant, update::DatabaseVariant::badge);
    EXPECT_EQ(update::database_json_text(db), want);
    // The written file read back writes the same bytes again.
    const FirmwareDatabase again = FirmwareDatabase::from_dict(nlohmann::json::parse(want));
    EXPECT_EQ(update::database_json_text(again), want);
  }
}

}  // namespace
}  // namespace talvenor::badge
