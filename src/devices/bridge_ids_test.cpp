/*
 * Formats the numeric bridge ids and compares them with the text constants, so that changing an id
 * in one form alone fails, then checks which device nodes the prefix selects.
 */
#include "devices/bridge_ids.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace talvenor::devices {
namespace {

// Sixteen bytes leave room for results such as "VID_1915", eight characters and the terminator;
// snprintf would cut a longer one short.
std::string tag(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text forms are written out by hand; they must say the same ids as the numbers.
TEST(BridgeIds, TextFormsAgreeWithTheNumericIds) {
  const std::string vid = tag("VID_%04X", TALVENOR_VID);
  const std::string pid = tag("PID_%04X", TALVENOR_BRIDGE_PID);
  EXPECT_EQ(BRIDGE_VIDPID, vid + "&" + pid);
  EXPECT_EQ(BRIDGE_PREFIX, "USB\\" + vid + "&" + pid + "\\");
  EXPECT_EQ(BRIDGE_PATH_VID, lower(vid));
  EXPECT_EQ(BRIDGE_PATH_PID, lower(pid));
}

TEST(BridgeIds, PrefixMatchesTheCompositeNodeButNotItsInterfaces) {
  const std::string composite = "USB\\VID_1915&PID_520B\\E4C1F2A0B3D9";
  const std::string interface_node = "USB\\VID_1915&PID_520B&MI_01\\7&2B3C&0&0001";
  EXPECT_TRUE(composite.starts_with(BRIDGE_PREFIX));
  EXPECT_FALSE(interface_node.starts_with(BRIDGE_PREFIX));
  // The pair alone occurs in interface ids too, so only the trailing backslash tells the nodes
  // apart.
  EXPECT_NE(interface_node.find(BRIDGE_VIDPID), std::string::npos);
}

}  // namespace
}  // namespace talvenor::devices
