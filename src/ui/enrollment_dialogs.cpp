#include "ui/enrollment_dialogs.h"

#include "core/pytext.h"

namespace talvenor::ui::enrollment_dialogs {

namespace {

std::string or_word(const std::string& value, std::string_view word) {
  return value.empty() ? std::string(word) : value;
}

}  // namespace

std::vector<std::string> diagnostics_lines(const enrollment_window::Holder& holder, const std::string& machine,
                                           const std::filesystem::path& state_path) {
  const View& v = holder.view;
  const QdmSetting& s = holder.setting;
  std::vector<std::string> lines = {
      "Status          " + v.status,
      "Machine         " + machine,
      "Machine ID      " + or_word(v.machine_id, "(none)"),
      "Organization    " + or_word(v.org_id, "(none)"),
      "Ticket ID       " + or_word(v.ticket_id, "(none)"),
      "Approval code   " + or_word(v.pretty, "(none)"),
      "Code expires    " + or_word(v.expires_str, "(n/a)"),
      "Key fingerprint " + or_word(v.fingerprint, "(not loaded)"),
      "",
      "CloudSyncUrl    " + s.url + " (" + s.source_label() + ")",
      "Address check   " + (holder.probe ? holder.probe->kind + ": " + holder.probe->message : "(not checked)"),
      "Durer says      " + (holder.durer ? core::pytext::dumps(*holder.durer) : "(not reachable)"),
      "Dashboard       " + holder.base_url,
      "Enroll URL      " + or_word(v.url, "(none)"),
      "State file      " + state_path.string(),
  };
  for (const auto& note : s.notes) lines.push_back("Note            " + note);
  return lines;
}

std::string diagnostics_text(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace talvenor::ui::enrollment_dialogs
