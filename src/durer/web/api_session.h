#pragma once

// Browser sessions of the console: start (origin admitted against the
// settings), the agent's own consent pages, finish and read. The table is
// process-wide, behind a mutex, capped at SESSIONS_MAX records (the oldest
// goes first, with a warning).

#include <cstddef>
#include <optional>
#include <string>

#include "durer/web/web_app.h"

namespace talvenor::durer::api_session {

inline constexpr std::size_t SESSIONS_MAX = 10000;

extern const web_app::Model SessionStartRequest;
extern const web_app::Model SessionFinishRequest;
extern const web_app::Model ConsentQuery;

// The consent URL the start route answers.
std::string consent_url(const std::string& session_id);
std::string prompt_page(const std::string& session_id);
std::string result_page(const std::string& session_id, bool granted);

web_app::Response start_session(web_app::Context& context);
web_app::Response finish_session(web_app::Context& context);
web_app::Response get_session(web_app::Context& context);
web_app::Response consent(web_app::Context& context);

// Routes "/session/start", "/session/finish", "/session/{session_id}", "/consent".
const web_app::Router& router();

// A copy of a record, or nullopt.
std::optional<web_app::Json> session_record(const std::string& session_id);
std::size_t session_count();

namespace detail {
void reset_sessions();
}  // namespace detail

}  // namespace talvenor::durer::api_session
