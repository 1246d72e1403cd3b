#include "ui/enrollment_dialogs.h"

#include <gtest/gtest.h>

namespace talvenor::ui::enrollment_dialogs {
namespace {

TEST(EnrollmentDiagnostics, LinesAndTheirEmptyWords) {
  enrollment_window::Holder h;
  h.view.status = "enrolled";
  h.base_url = "https://qdm.corp";
  h.setting.url = "https://qdm.corp/api/";
  h.setting.source = "policy";
  const std::vector<std::string> empty = {
      "Status          enrolled",
      "Machine         pc1",
      "Machine ID      (none)",
      "Organization    (none)",
      "Ticket ID       (none)",
      "Approval code   (none)",
      "Code expires    (n/a)",
      "Key fingerprint (not loaded)",
      "",
      "CloudSyncUrl    https://qdm.corp/api/ (set by Group Policy)",
      "Address check   (not checked)",
      "Durer says      (not reachable)",
      "Dashboard       https://qdm.corp",
      "Enroll URL      (none)",
      "State file      /keys/enrollment.json",
  };
  EXPECT_EQ(diagnostics_lines(h, "pc1", "/keys/enrollment.json"), empty);

  h.view.machine_id = "m-1";
  h.view.org_id = "acme";
  h.view.ticket_id = "t-1";
  h.view.pretty = "ABCD-EFGH";
  h.view.expires_str = "2030-01-01 10:00";
  h.view.fingerprint = "(unavailable)";
  h.view.url = "https://qdm.corp/enroll#ABCDEFGH";
  h.probe = Probe{"tls", "bad certificate", false};
  h.durer = LinkJson{{"enrolled", false}, {"org_id", "caf\xc3\xa9"}};
  h.setting.notes = {"first note", "second note"};
  const auto lines = diagnostics_lines(h, "pc1", "/keys/enrollment.json");
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[2], "Machine ID      m-1");
  EXPECT_EQ(lines[5], "Approval code   ABCD-EFGH");
  EXPECT_EQ(lines[7], "Key fingerprint (unavailable)");
  EXPECT_EQ(lines[10], "Address check   tls: bad certificate");
  EXPECT_EQ(lines[11], "Durer says      {\"enrolled\": false, \"org_id\": \"caf\\u00e9\"}");
  EXPECT_EQ(lines[13], "Enroll URL      https://qdm.corp/enroll#ABCDEFGH");
  EXPECT_EQ(lines[15], "Note            first note");
  EXPECT_EQ(lines[16], "Note            second note");

  const std::string text = diagnostics_text(lines);
  EXPECT_EQ(text.back(), 'e');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_EQ(diagnostics_text({}), "");
}

}  // namespace
}  // namespace talvenor::ui::enrollment_dialogs
