// A scripted agent for DurerPipeClient tests: a real logon-pipe listener in a
// test folder that answers HELLO and GET_HINTS, records every frame the client
// writes and sends whatever the test asks, one client session at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

class FakeDurerAgent {
 public:
  struct Frame {
    std::uint16_t type = 0;
    std::uint32_t seq = 0;
    std::string payload;
  };

  // Listens on `socket` (SY rule: root and this process's own uid).
  explicit FakeDurerAgent(std::filesystem::path socket);
  ~FakeDurerAgent();
  FakeDurerAgent(const FakeDurerAgent&) = delete;
  FakeDurerAgent& operator=(const FakeDurerAgent&) = delete;

  // Behaviour, set before the client connects.
  std::atomic<int> ack_protocol{1};     // HELLO_ACK "protocol"
  std::atomic<bool> answer_hello{true};
  std::atomic<bool> reading{true};      // false: stop reading (the client's writes back up)
  void SetHintsReply(std::string payload);  // answer to GET_HINTS; "" for none

  // Sends one frame / raw message to the current session; false without one.
  bool Send(std::uint16_t type, const std::string& payload);
  bool SendRaw(const std::vector<std::uint8_t>& message);
  // Closes the current session.
  void Drop();

  std::vector<Frame> Frames() const;
  std::vector<Frame> FramesOf(std::uint16_t type) const;
  int Sessions() const;  // sessions accepted so far
  bool Connected() const;
  // Waits (real time) until `pred` holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  void Run();

  std::unique_ptr<platform::pipe::Listener> listener_;
  platform::pipe::WakeEvent stop_;
  platform::pipe::WakeEvent drop_;
  mutable std::mutex mu_;  // guards frames_, conn_, hints_reply_, sessions_
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::shared_ptr<platform::pipe::Connection> conn_;
  std::string hints_reply_ = R"({"hints":[]})";
  int sessions_ = 0;
  std::mutex write_mu_;  // one writer at a time on the session
  std::thread thread_;
};

// Waits (real time, polling) until `pred` holds; false on time-out.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Hooks for a client of a FakeDurerAgent: the agent service runs (as this
// process), no installer, settings from `registry`.
std::shared_ptr<DurerPipeHooks> FakeAgentClientHooks(std::shared_ptr<platform::Registry> registry);
// Options that reach the agent at `socket` within tens of milliseconds.
DurerPipeOptions FakeAgentClientOptions(const std::filesystem::path& socket, std::shared_ptr<DurerPipeHooks> hooks);

}  // namespace talvenor::provider
