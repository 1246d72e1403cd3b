/*
 * Accepts connections on a real control pipe and leaves them unanswered, so a client's waiting can
 * be tested. The pipe is bound before the worker thread starts, so a client can connect as soon as
 * the constructor returns. The thread and its owner share just an atomic count and a stop flag.
 */
#include "ui/silent_agent_fake.h"

#include <vector>

#include "local/control_pipe.h"
#include "platform/pipe.h"

namespace talvenor::ui {

namespace pp = platform::pipe;
using namespace std::chrono_literals;

SilentAgent::SilentAgent(std::string path, std::chrono::milliseconds hold) : path_(std::move(path)) {
  listener_ = pp::Listener::bind(path_, pp::parse_sddl(local::control_pipe::PIPE_SDDL), pp::has_logind_session, 16,
                                 local::control_pipe::MAX_MESSAGE + 64);
  thread_ = std::thread([this, hold] {
    std::vector<std::unique_ptr<pp::Connection>> held;
    auto since = std::chrono::steady_clock::now();
    while (!stop_) {
      listener_->wait(10ms, -1);
      auto a = listener_->accept_one();
      if (a.status == pp::Listener::AcceptStatus::Connected) {
        held.push_back(std::move(a.connection));
        ++accepted_;
      }
      // One timer covers the whole batch, not each connection: with a hold of 4 s, a client
      // accepted 3 s into the round is let go about 1 s later.
      if (std::chrono::steady_clock::now() - since > hold) {
        held.clear();
        since = std::chrono::steady_clock::now();
      }
    }
  });
}

SilentAgent::~SilentAgent() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool SilentAgent::wait_accepted(int n, std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::shared_ptr<PipeControlLink> silent_agent_link(const std::string& path, const core::Clock* clock) {
  return std::make_shared<PipeControlLink>(
      local::control_client::ControlClient(path, local::control_client::DEFAULT_TIMEOUT_SEC, clock));
}

}  // namespace talvenor::ui
