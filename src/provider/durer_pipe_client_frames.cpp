// DurerPipeClient: the frame codec, connecting, the handshake, one frame written
// or read, and the dispatch of the agent's frames.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_internal.h"

namespace talvenor::provider {

namespace pipe = platform::pipe;

namespace {

// How often a write that found no room tries again: a unix socket reports
// room late (see platform/pipe), so the wait is sliced.
constexpr int WRITE_RETRY_SLICE_MS = 5;
// Windows numbers the worker reports for its own waits.
constexpr int ERROR_OPERATION_ABORTED = 995;

// Writes the lowest `width` bytes of v, least significant first: 0x0102 with width 2 becomes 02
// 01. The caller provides the room.
void put_le(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* in) {
  // Each byte is widened to 32 unsigned bits before its shift; a top byte of 0x80 or more would
  // otherwise be shifted into the sign of an int.
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> BuildDurerFrame(std::uint16_t type, std::uint32_t seq,
                                          std::span<const std::uint8_t> payload) {
  // Type sits at offset 0, seq at 2, length at 6 and the payload at 10, so a 2-byte payload makes
  // a 12-byte frame. The size is not checked here; the write methods do that.
  std::vector<std::uint8_t> frame(DURER_HEADER_SIZE + payload.size());
  put_le(frame.data(), type, 2);
  put_le(frame.data() + 2, seq, 4);
  put_le(frame.data() + 6, payload.size(), 4);
  if (!payload.empty()) std::memcpy(frame.data() + DURER_HEADER_SIZE, payload.data(), payload.size());
  return frame;
}

DurerFrameCheck CheckDurerFrame(std::span<const std::uint8_t> message, DurerFrameHeader& header,
                                std::span<const std::uint8_t>& payload) noexcept {
  // A runt leaves both outputs untouched. The two later failures have filled `header`, which
  // ReadFrame uses for its log lines, but not `payload`.
  if (message.size() < DURER_HEADER_SIZE) return DurerFrameCheck::Runt;
  header.type = static_cast<std::uint16_t>(message[0] | (message[1] << 8));
  header.seq = get_le32(message.data() + 2);
  header.length = get_le32(message.data() + 6);
  if (header.length > DURER_PAYLOAD_MAX) return DurerFrameCheck::Oversize;
  // One message must hold exactly one frame: a declared length of 2 needs 12 bytes, and 11 or 13
  // are both refused. The sum is made in size_t, after the cap has bounded the length.
  if (static_cast<std::size_t>(header.length) + DURER_HEADER_SIZE != message.size()) {
    return DurerFrameCheck::LengthMismatch;
  }
  payload = message.subspan(DURER_HEADER_SIZE);
  return DurerFrameCheck::Ok;
}

// ---- the link ----------------------------------------------------------------------

void DurerPipeClient::Impl::ClosePipe(DurerWorkerRun& run) {
  // May be called with no connection open, and again after a close.
  if (run.conn) run.conn->disconnect();
  run.conn.reset();
}

bool DurerPipeClient::Impl::TryConnect(DurerWorkerRun& run) {
  // The new connection stays local until the peer check has passed, so a failed attempt never puts
  // it in run.conn and leaves the reason in last_error.
  std::unique_ptr<pipe::Connection> conn;
  try {
    const auto path = pipe_path_.empty() ? pipe::socket_path(DURER_PIPE_NAME) : pipe_path_;
    conn = pipe::connect(path, timings_.connect_wait);
  } catch (const pipe::PipeError& e) {
    run.last_error = e.pipe_winerror();
    return false;
  } catch (const std::exception&) {
    run.last_error = pipe::ERROR_FILE_NOT_FOUND;
    return false;
  }
  // Only the agent service's own process may serve this pipe: hints, SIDs and
  // sign-in decisions come from it.
  DurerServiceProbe probe;
  const auto hooks = Hooks();
  if (hooks->service_probe) {
    try {
      probe = hooks->service_probe();
    } catch (...) {
      // A probe that throws counts as an unknown service: main_pid is 0 and the check below
      // refuses the server.
      probe = DurerServiceProbe{};
    }
  }
  const auto server = conn->peer();
  // The pid must be positive before it is compared, so an unknown main_pid of 0 cannot match a
  // peer that reports 0. The probe runs at each attempt, so a restarted service is matched by its
  // new pid.
  if (!server || probe.main_pid <= 0 || static_cast<std::int64_t>(server->pid) != probe.main_pid) {
    conn->disconnect();
    run.last_error = pipe::ERROR_ACCESS_DENIED;
    return false;
  }
  run.conn = std::move(conn);
  Log("TryConnect: pipe open");
  return true;
}

// Sends HELLO and takes the very next frame as the answer; any other type fails the handshake
// rather than being dispatched. On failure the pipe is left open for the caller to close.
bool DurerPipeClient::Impl::Handshake(DurerWorkerRun& run) {
  CpJson hello = CpJson::Object();
  hello.Set("protocol", CpJson::Number(DURER_PROTOCOL));
  hello.Set("client", CpJson::String("cp-dll"));
  const std::string text = hello.Dump();
  if (!WriteFrame(run, DURER_HELLO, durer_detail::Bytes(text))) {
    Log("Handshake: HELLO write failed");
    return false;
  }
  DurerFrameHeader header;
  std::span<const std::uint8_t> payload;
  // Wake is not watched here, so a command queued meanwhile neither cuts the wait short nor loses
  // its signal. Stop still ends it.
  const DurerRead r = ReadFrame(run, timings_.hello_ack, false, header, payload);
  if (r != DurerRead::Frame) {
    Log("Handshake: no HELLO_ACK (r=%d)", static_cast<int>(r == DurerRead::Woken ? DurerRead::Timeout : r));
    // ReadFrame has already stored the cause of an Error; a plain time-out stores none, so it is
    // set here.
    if (r != DurerRead::Error) run.last_error = pipe::ERROR_SEM_TIMEOUT;
    return false;
  }
  if (header.type != DURER_HELLO_ACK) {
    Log("Handshake: unexpected reply type=0x%04X", static_cast<unsigned>(header.type));
    return false;
  }
  CpJson ack;
  if (!durer_detail::ParseObject(payload, ack)) {
    Log("Handshake: HELLO_ACK payload is not a JSON object");
    return false;
  }
  const CpJson& proto = ack.Get("protocol");
  // A protocol that is not a number becomes -1, which differs from DURER_PROTOCOL and so fails
  // like a wrong version.
  const std::int64_t agent = proto.IsNumber() ? proto.AsInt(-1) : -1;
  if (agent != DURER_PROTOCOL) {
    Log("Handshake: protocol mismatch (agent=%lld, cp=%lu)", static_cast<long long>(agent),
        static_cast<unsigned long>(DURER_PROTOCOL));
    return false;
  }
  Log("Handshake: OK, agent='%s'", ack.GetString("server", "?").c_str());
  return true;
}

bool DurerPipeClient::Impl::WriteFrame(DurerWorkerRun& run, std::uint16_t type,
                                       std::span<const std::uint8_t> payload) {
  if (!run.conn) return false;
  if (payload.size() > DURER_PAYLOAD_MAX) {
    Log("WriteFrame: payload too large (%zu)", payload.size());
    return false;
  }
  // The 0 is a placeholder; WriteFramed puts in the real number.
  auto frame = BuildDurerFrame(type, 0, payload);
  return WriteFramed(run, frame);
}

// Numbers and writes a frame built earlier, possibly on another thread. It returns true once the
// whole message is written, and false with last_error set when the write itself fails.
bool DurerPipeClient::Impl::WriteFramed(DurerWorkerRun& run, std::vector<std::uint8_t>& frame) {
  if (!run.conn) return false;
  // A buffer shorter than the header wraps this to a huge value, which the cap below then refuses.
  const std::size_t payload_size = frame.size() - DURER_HEADER_SIZE;
  if (payload_size > DURER_PAYLOAD_MAX) {
    Log("WriteFrame: payload too large (%zu)", payload_size);
    return false;
  }
  // Numbered only now, so numbers follow the order of writing rather than of queueing. Retries
  // below keep the same number, and a frame refused above uses none up.
  put_le(frame.data() + 2, NextDurerFrameSeq(), 4);
  const auto deadline = std::chrono::steady_clock::now() + timings_.write;
  while (true) {
    // A zero wait keeps the blocking in the poll below, where the stop signal can interrupt it.
    const int rc = run.conn->write(frame, std::chrono::milliseconds(0));
    if (rc == 0) return true;
    if (rc != ETIMEDOUT) {
      const int mapped = pipe::winerror_for(rc, pipe::Op::Write);
      // An errno without a Windows counterpart is stored as it is, so last_error does not read as
      // success.
      run.last_error = mapped ? mapped : rc;
      return false;
    }
    // No room: wait for room, the stop signal or the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.last_error = pipe::ERROR_SEM_TIMEOUT;
      return false;
    }
    pollfd p[2] = {{run.conn->fd(), POLLOUT, 0}, {run.stop.fd(), POLLIN, 0}};
    // With 800 ms left this waits 5 ms, with 3 ms left it waits 3. After each slice the write is
    // tried again whether or not poll reported room, and the deadline bounds the total.
    const int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), WRITE_RETRY_SLICE_MS)));
    if (n < 0 && errno != EINTR) {
      run.last_error = errno;
      return false;
    }
    if (n > 0 && (p[1].revents & POLLIN)) {
      run.last_error = ERROR_OPERATION_ABORTED;
      return false;
    }
  }
}

// Waits for one message and checks it. `payload` is a view into run.rx, so it must be used before
// the next read on this run. Errors are only reported; closing the pipe is left to the caller.
DurerRead DurerPipeClient::Impl::ReadFrame(DurerWorkerRun& run, std::chrono::milliseconds timeout, bool wake_counts,
                                           DurerFrameHeader& header, std::span<const std::uint8_t>& payload) {
  if (!run.conn) return DurerRead::Error;
  pollfd p[3] = {{run.conn->fd(), POLLIN, 0}, {run.stop.fd(), POLLIN, 0}, {run.wake.fd(), POLLIN, 0}};
  // The wake descriptor is last in the array, so a count of 2 leaves it out.
  const nfds_t n = wake_counts ? 3 : 2;
  const int rc = ::poll(p, n, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  if (rc < 0) {
    // An interrupted wait is reported as a time-out, which can therefore come before the full time
    // has passed.
    if (errno == EINTR) return DurerRead::Timeout;
    run.last_error = errno;
    return DurerRead::Error;
  }
  // A frame that is already there wins over stop and wake, as a completed read would.
  if (rc > 0 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    if (p[1].revents & POLLIN) {
      run.last_error = ERROR_OPERATION_ABORTED;
      return DurerRead::Error;
    }
    if (wake_counts && (p[2].revents & POLLIN)) {
      // Cleared before returning, or the next wait would end at once. Stop is left set, so later
      // waits see it too.
      run.wake.reset();
      return DurerRead::Woken;
    }
  }
  if (rc == 0) return DurerRead::Timeout;
  if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return DurerRead::Timeout;

  // poll has already reported the socket, so this read need not wait. Hang-ups come here as well,
  // letting the read tell a last message from a closed peer.
  const auto got = run.conn->read(std::chrono::milliseconds(0), run.rx);
  switch (got.status) {
    case pipe::Connection::ReadStatus::Message:
      break;
    case pipe::Connection::ReadStatus::Nothing:
      return DurerRead::Timeout;
    case pipe::Connection::ReadStatus::TooLong:
      Log("ReadFrame: ERROR_MORE_DATA (frame > %lu) \u2014 dropping pipe", static_cast<unsigned long>(DURER_FRAME_MAX));
      run.last_error = pipe::ERROR_MORE_DATA;
      return DurerRead::Error;
    case pipe::Connection::ReadStatus::Gone:
    case pipe::Connection::ReadStatus::Failed:
      run.last_error = got.winerror();
      return DurerRead::Error;
  }
  const std::span<const std::uint8_t> message(run.rx.data(), got.size);
  switch (CheckDurerFrame(message, header, payload)) {
    case DurerFrameCheck::Ok:
      return DurerRead::Frame;
    case DurerFrameCheck::Runt:
      Log("ReadFrame: runt frame (%lu bytes) \u2014 dropping pipe", static_cast<unsigned long>(message.size()));
      break;
    case DurerFrameCheck::Oversize:
      Log("ReadFrame: declared length %lu exceeds cap \u2014 dropping pipe", static_cast<unsigned long>(header.length));
      break;
    case DurerFrameCheck::LengthMismatch:
      Log("ReadFrame: length mismatch (declared=%lu, got=%lu) \u2014 dropping pipe",
          static_cast<unsigned long>(header.length), static_cast<unsigned long>(message.size()));
      break;
  }
  // All three malformed cases end here: after a bad frame the link is given up instead of skipping
  // to the next message.
  run.last_error = pipe::ERROR_INVALID_PARAMETER;
  return DurerRead::Error;
}

// ---- dispatch ----------------------------------------------------------------------------

void DurerPipeClient::Impl::HandleFrame(const DurerFrameHeader& header, std::span<const std::uint8_t> payload) {
  // Runs the handler on the calling thread, so the payload view stays valid until it returns. The
  // sequence number plays no part in the choice.
  switch (header.type) {
    case DURER_HINTS:
    case DURER_HINTS_CHANGED:
      HandleHints(payload);
      return;
    case DURER_CONNECT_PROGRESS:
      ConnectProgress(payload);
      return;
    case DURER_CONNECT_RESULT:
      ConnectResult(payload);
      return;
    case DURER_CARD_REFRESH_RESULT:
      CardRefreshResult(payload);
      return;
    case DURER_ERROR:
      DurerErrorReply(payload);
      return;
    case DURER_CP_DUMP_REQUEST: {
      // The local copy keeps this set of hooks alive through the call even if SetHooks replaces it
      // meanwhile.
      const auto hooks = Hooks();
      if (!hooks->dump_request) return;
      try {
        hooks->dump_request(payload);
      } catch (...) {
        // A dump that cannot be built is not sent.
      }
      return;
    }
    // The handshake consumes its own acknowledgement, so one arriving later has nothing left to
    // do.
    case DURER_HELLO_ACK:
      return;
    default:
      // An unknown type is logged and skipped without ending the link, unlike a malformed frame.
      Log("HandleFrame: ignoring unknown type=0x%04X len=%lu", static_cast<unsigned>(header.type),
          static_cast<unsigned long>(payload.size()));
      return;
  }
}

}  // namespace talvenor::provider
