/*
 * Drives the MQTT client through connecting, publishing, receiving, keep-alive and its different
 * ways of closing, mostly against an in-process fake broker and with bare loopback sockets where a
 * peer must misbehave in its own way. The usual path is to attach an Events recorder, connect,
 * start the loop and then check two sides: what the callbacks reported and what the broker saw on
 * the wire. Handlers are attached before connecting so that no CONNACK is missed. Because
 * callbacks arrive on the client's network thread, results are awaited with time limits under the
 * recorder's mutex.
 */
#include "cloud/mqtt/mqtt_client.h"

#include "tests/fixtures/loopback_tcp.h"
#include "tests/fixtures/mqtt_fake_broker.h"
#include "tests/fixtures/task_limit.h"
#include "tests/fixtures/tcp_blackhole.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace talvenor::cloud::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;

// Collects what the callbacks report, for waiting and asserting.
struct Events {
  // Guards the vectors below: the network thread appends to them while the test thread reads them
  // in wait().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> connacks;  // flags, rc
  // A connection ended by close_socket() or replaced by a new connect() adds nothing here, and
  // tests rely on that.
  std::vector<int> disconnects;
  std::vector<Message> messages;
  // One entry per callback of whichever kind, in order of arrival, to show which thread the client
  // called from.
  std::vector<std::thread::id> callback_threads;

  // Replaces all three handlers at once, so a second recorder takes over completely from the
  // first. The lambdas keep a plain this: the recorder has to outlive the callbacks that use it.
  void attach(Client& c) {
    c.set_on_connect([this](Client&, int flags, int rc) {
      std::lock_guard lk(mu);
      connacks.emplace_back(flags, rc);
      callback_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    c.set_on_disconnect([this](Client&, int rc) {
      std::lock_guard lk(mu);
      disconnects.push_back(rc);
      callback_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    c.set_on_message([this](Client&, const Message& m) {
      std::lock_guard lk(mu);
      messages.push_back(m);
      callback_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    // The predicate is checked under mu before any waiting, so an event that is already recorded
    // returns at once. It must not lock mu again.
    return cv.wait_for(lk, timeout, pred);
  }
};

// The default guard is empty, and connect() then goes ahead without asking anyone. The time-outs
// are below the client's defaults so that a hanging test fails soon.
std::shared_ptr<Client> make_client(std::string id = "m1-0123abcd", TransportGuard guard = {}) {
  ClientOptions o;
  o.client_id = std::move(id);
  o.connect_timeout = 5s;
  o.stop_timeout = 2s;
  return Client::create(o, std::move(guard));
}

// Connects to the broker, starts the network loop and waits for the CONNACK.
::testing::AssertionResult connect_and_wait(Client& client, const FakeBroker& broker, Events& ev) {
  // The recorder has to be attached already and hold no CONNACK yet; an entry from an earlier
  // connection would end the wait at once. A refusing CONNACK counts as well, since only its
  // arrival is checked.
  client.connect("127.0.0.1", broker.port(), 60);
  client.loop_start();
  if (ev.wait([&] { return !ev.connacks.empty(); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no CONNACK";
}

// Sessions are numbered from 1 in the order they connect. An unknown id gives an empty list
// instead of an error, so this can be polled before the session exists.
std::vector<Packet> received(const FakeBroker& broker, int id) {
  auto s = broker.session(id);
  return s ? s->received : std::vector<Packet>{};
}

// A session that never existed counts as not closed, so a wait on this cannot succeed before the
// client has even connected.
bool closed(const FakeBroker& broker, int id) {
  auto s = broker.session(id);
  return s && !s->open;
}

// Picks one packet type out of the variant list and keeps the order of arrival, so the results can
// be matched by index with the messages seen by the callbacks.
template <class T>
std::vector<T> of_type(const std::vector<Packet>& packets) {
  std::vector<T> out;
  for (const auto& p : packets) {
    if (auto* t = std::get_if<T>(&p)) out.push_back(*t);
  }
  return out;
}

TEST(MqttClient, ConnectReturnsOnceConnectIsSentAndConnackComesThroughTheCallback) {
  FakeBroker broker;
  // With the CONNACK withheld, a connect() that waited for it would run into its time-out instead
  // of returning.
  broker.set_behaviour({.answer_connect = false});
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  client->username_pw_set("m1", "tok.en.x");
  client->will_set("p/machines/m1/status", "offline", 1, true);

  client->connect("127.0.0.1", broker.port(), 60);  // returns without any CONNACK
  // The socket is accepted before the CONNECT has been decoded, so both conditions are needed
  // before connect is read below.
  ASSERT_TRUE(broker.wait_until([&] { return broker.session(1) && broker.session(1)->connect.has_value(); }));
  const Connect c = *broker.session(1)->connect;
  EXPECT_EQ(c.client_id, "m1-0123abcd");
  EXPECT_TRUE(c.clean_session);
  EXPECT_EQ(c.keepalive_sec, 60);
  EXPECT_EQ(c.username, "m1");
  EXPECT_EQ(c.password, "tok.en.x");
  ASSERT_TRUE(c.will.has_value());
  EXPECT_EQ(*c.will, (Will{"p/machines/m1/status", "offline", 1, true}));
  EXPECT_TRUE(client->socket_open());
  // An open socket is not yet a session: is_connected() turns true only with the accepting
  // CONNACK.
  EXPECT_FALSE(client->is_connected());

  // The CONNACK arrives through the callback once the loop runs.
  client->loop_start();
  broker.send_raw(encode(Connack{false, 0}));
  ASSERT_TRUE(ev.wait([&] { return !ev.connacks.empty(); }));
  EXPECT_EQ(ev.connacks[0], std::make_pair(0, 0));
  EXPECT_TRUE(client->is_connected());
  // The loop's callbacks come from the network thread, not from the thread that called
  // loop_start().
  EXPECT_NE(ev.callback_threads[0], std::this_thread::get_id());
  client->disconnect();
  client->loop_stop();
}

// A network thread that cannot be started (no task left: a pids limit, RLIMIT_NPROC) is a failed
// connect: the socket is closed, and the next connect starts the thread and gets its CONNACK. In
// a child of its own, as an account of no privilege, whose task limit is lowered for one try.
TEST(MqttClient, ANetworkThreadThatCannotStartIsAFailedConnectAndTheNextConnectGetsItsConnack) {
  // The task limit and the change of account would stay with the whole process, so they are
  // confined to a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Assertions made in the child would not reach the parent's test result, so each step has its
    // own exit code, and 0 means all passed. The child leaves through _exit so that it never runs
    // on into the parent's remaining tests.
    const int code = [] {
      FakeBroker broker;
      auto client = make_client();
      Events ev;
      ev.attach(*client);
      rlimit tasks{};
      // The broker is set up before the limit applies, since it still has to serve the first
      // session while no new thread can be started.
      if (!talvenor::testing::hold_no_tasks(&tasks)) return 2;
      // This succeeds under the limit because connect() works on the calling thread; only
      // loop_start() needs a new one.
      client->connect("127.0.0.1", broker.port(), 60);
      std::string failure;
      try {
        client->loop_start();
        return 5;  // the thread started after all: the limit did not hold
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (client->socket_open()) return 8;  // a socket nothing reads
      // Checked from the broker's side as well: the socket was really closed, not just forgotten
      // by the client.
      if (!broker.wait_until([&] { return closed(broker, 1); })) return 9;
      if (!talvenor::testing::lift_task_limit(tasks)) return 10;
      client->connect("127.0.0.1", broker.port(), 60);
      client->loop_start();
      if (!ev.wait([&] { return !ev.connacks.empty(); })) return 11;
      if (!client->is_connected()) return 12;
      // A failed connect, in the owner's one line.
      if (failure.find("MQTT network thread could not be started: ") != 0) return 13;
      client->disconnect();
      client->loop_stop();
      return 0;
    }();
    ::_exit(code);
  }
  int status = 0;
  // A signal can interrupt the wait; only EINTR is tried again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code has a meaning only when the child ended normally, so this comes before
  // WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MqttClient, ConnectFailuresCarryTheOsTextAndRefusalsOpenNoSocket) {
  // A loopback port with nobody listening.
  int closed_port;
  {
    // Taking the port from a broker that is then destroyed gives a number that was valid a moment
    // ago and now has no listener.
    FakeBroker gone;
    closed_port = gone.port();
  }
  auto client = make_client();
  try {
    client->connect("127.0.0.1", closed_port, 60);
    FAIL() << "connect to a closed port succeeded";
  } catch (const ConnectionError& e) {
    // 111 is ECONNREFUSED on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(std::string(e.what()), "[Errno 111] Connection refused");
  }
  EXPECT_FALSE(client->socket_open());

  FakeBroker broker;
  std::vector<std::string> asked;
  auto guarded = make_client("g", [&](const std::string& host) {
    asked.push_back(host);
    throw core::ConnectionError("cloud sync is off: MQTT connect not made");
  });
  // What the guard throws leaves connect() unchanged, and the list below shows that it was asked
  // exactly once.
  EXPECT_THROW(guarded->connect("127.0.0.1", broker.port(), 60), core::ConnectionError);
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});

  auto pre = make_client("p");
  pre->set_on_pre_connect([](Client&) { throw std::runtime_error("MQTT client closed: connect not made"); });
  EXPECT_THROW(pre->connect("127.0.0.1", broker.port(), 60), std::runtime_error);
  // Session numbers start at 1, so 0 proves that neither the guard's refusal nor the pre-connect
  // exception let a socket through.
  EXPECT_EQ(broker.last_session_id(), 0) << "a refused connect must not open a socket";

  EXPECT_THROW(client->connect("127.0.0.1", 0, 60), ConnectionError);
  // Ports outside 1 to 65535 must be refused, not cut down to 16 bits: 70000 would otherwise turn
  // into 4464.
  EXPECT_THROW(client->connect("127.0.0.1", 70000, 60), ConnectionError);
}

// The credential that goes into a CONNECT is checked at that connect: a
// password set after an earlier attempt is never sent in clear text to a
// broker that is not this machine. The refusal comes before any look-up.
TEST(MqttClient, APasswordNeverTravelsInClearTextToARemoteBroker) {
  FakeBroker broker;
  std::vector<std::string> asked;
  auto refuse_remote = [&](const std::string& host) {
    asked.push_back(host);
    if (host != "127.0.0.1") throw core::ConnectionError("test guard refuses " + host);
  };
  struct Case {
    const char* host;
    bool tls;
    std::optional<std::string> password;
    // True when the credential check has to stop the connect before the guard is asked; false when
    // the connect has to get as far as the guard, whose own error is then expected.
    bool cleartext_refusal;
  };
  const Case cases[] = {
      {"broker.talvenor.invalid", false, "p", true},
      {"10.0.0.1", false, "p", true},
      {"::ffff:127.0.0.1", false, "p", true},
      {"broker.talvenor.invalid", false, std::nullopt, false},
      {"broker.talvenor.invalid", false, "", false},
      {"broker.talvenor.invalid", true, "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.tls ? " tls" : " plain") + " password=" + c.password.value_or("(none)"));
    asked.clear();
    auto client = make_client("r", refuse_remote);
    client->username_pw_set("u", c.password);
    if (c.tls) client->tls_set_context(make_client_tls_context(""));
    if (c.cleartext_refusal) {
      EXPECT_THROW(client->connect(c.host, 1883, 60), CleartextCredentialRefused);
      EXPECT_TRUE(asked.empty()) << "refused before the host was looked up";
    } else {
      try {
        client->connect(c.host, 1883, 60);
        ADD_FAILURE() << "the test guard lets no remote host through";
      } catch (const CleartextCredentialRefused&) {
        ADD_FAILURE() << "no clear-text credential to refuse";
      } catch (const core::ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("test guard refuses ") + c.host);
      }
    }
  }

  // A password set after a connect that carried none is checked at the next.
  asked.clear();
  auto later = make_client("l", refuse_remote);
  later->username_pw_set("u");
  EXPECT_THROW(later->connect("broker.talvenor.invalid", 1883, 60), core::ConnectionError);
  later->username_pw_set("u", "p");
  EXPECT_THROW(later->connect("broker.talvenor.invalid", 1883, 60), CleartextCredentialRefused);
  // Two connects but one entry: the first, without a password, got as far as the guard, while the
  // second was refused before it.
  EXPECT_EQ(asked, std::vector<std::string>{"broker.talvenor.invalid"});

  // This machine's broker may take it in clear text.
  later->connect("127.0.0.1", broker.port(), 60);
  // No loop_start() is needed, because connect() writes the CONNECT itself.
  ASSERT_TRUE(broker.wait_until([&] { return broker.session(1) && broker.session(1)->connect.has_value(); }));
  EXPECT_EQ(broker.session(1)->connect->password, "p");
  later->close_socket();
}

TEST(MqttClient, Qos1PublishWaitsForPubackAndAMissedAckTimesOut) {
  FakeBroker broker;
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));

  auto acked = client->publish("t/events", "{}", 1, false);
  EXPECT_EQ(acked->rc(), MQTT_ERR_SUCCESS);
  EXPECT_TRUE(acked->wait_for_publish(5s));

  // From here on the broker takes messages but holds back their PUBACKs until release_acks().
  broker.set_behaviour({.ack_publishes = false});
  auto held = client->publish("t/events/batch", std::string(200, 'x'), 1, false);
  // A wait that runs out leaves the publication pending, so the same handle can still complete
  // when the PUBACK comes.
  EXPECT_FALSE(held->wait_for_publish(50ms));
  EXPECT_FALSE(held->is_published());
  broker.release_acks();
  EXPECT_TRUE(held->wait_for_publish(5s));

  auto q0 = client->publish("t/cp", "x", 0, false);
  EXPECT_TRUE(q0->wait_for_publish(5s));
  // QoS 0 packets carry no packet id in MQTT, so the handle reports 0; it completes once the bytes
  // are written.
  EXPECT_EQ(q0->mid(), 0);

  // Bad arguments are refused without sending.
  EXPECT_EQ(client->publish("t/+", "x", 0, false)->rc(), MQTT_ERR_INVAL);
  EXPECT_EQ(client->publish("", "x", 0, false)->rc(), MQTT_ERR_INVAL);
  // QoS 2 is refused in the same way as a bad topic.
  EXPECT_EQ(client->publish("t", "x", 2, false)->rc(), MQTT_ERR_INVAL);

  // The three are acked, held and q0. A refused publish that had been sent anyway would raise the
  // count.
  ASSERT_TRUE(broker.wait_until([&] { return broker.published().size() == 3; }));
  auto pubs = broker.published();
  EXPECT_EQ(pubs[1].payload, std::string(200, 'x'));
  EXPECT_EQ(pubs[1].qos, 1);
  client->disconnect();
  client->loop_stop();
}

TEST(MqttClient, PendingQos1CompletesAsNotPublishedWhenTheConnectionEnds) {
  FakeBroker broker;
  broker.set_behaviour({.ack_publishes = false});
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  auto held = client->publish("t", "x", 1, false);
  // Makes sure that the message has reached the broker before the cut, so what is pending is its
  // PUBACK and not the write.
  ASSERT_TRUE(broker.wait_until([&] { return broker.published().size() == 1; }));
  broker.close_session();
  ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(ev.disconnects[0], MQTT_ERR_CONN_LOST);
  // Ends at once instead of waiting for the full time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(held->wait_for_publish(5s));
  // The wait was allowed 5 s; returning within 1 s shows that the end of the connection had
  // already completed the handle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(client->publish("t", "x", 1, false)->rc(), MQTT_ERR_NO_CONN);
  EXPECT_FALSE(client->is_connected());
}

// A broker acknowledges what came before our DISCONNECT, then closes: that
// PUBACK still counts, or the owner would keep a message the broker took.
TEST(MqttClient, APubackThatArrivesAfterOurDisconnectStillCompletesThePublication) {
  int port = 0;
  const int listener = talvenor::testing::listen_loopback("one-session broker", &port);
  // A one-connection broker written by hand, because the point is the order of its answers: it
  // holds the PUBACK back until it has read the client's DISCONNECT.
  std::thread broker([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    Decoder decoder;
    std::optional<std::uint16_t> mid;
    bool disconnect = false;
    char buf[4096];
    while (!disconnect) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // One recv() may bring several packets, such as the PUBLISH and the DISCONNECT together, or
      // only part of one. The decoder is therefore drained after each read, and an incomplete rest
      // waits for the next.
      for (Decoder::Result r = decoder.next(); r.status == Decoder::Result::Status::packet; r = decoder.next()) {
        if (std::holds_alternative<Connect>(*r.packet)) talvenor::testing::send_all(fd, encode(Connack{false, 0}));
        if (const auto* p = std::get_if<Publish>(&*r.packet)) mid = p->packet_id;
        if (std::holds_alternative<Disconnect>(*r.packet)) disconnect = true;
      }
    }
    if (mid) talvenor::testing::send_all(fd, encode(Puback{*mid}));
    ::shutdown(fd, SHUT_WR);
    // Only the sending side is shut so far. Reading on until the client closes keeps a close()
    // with unread data from resetting the connection and destroying the PUBACK on its way.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  client->connect("127.0.0.1", port, 60);
  client->loop_start();
  ASSERT_TRUE(ev.wait([&] { return !ev.connacks.empty(); }));
  auto handle = client->publish("t", "x", 1, false);
  // Called straight after the publish, without waiting, so the PUBACK is still outstanding when
  // the DISCONNECT is queued.
  ASSERT_EQ(client->disconnect(), MQTT_ERR_SUCCESS);
  EXPECT_TRUE(handle->wait_for_publish(5s));
  ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
  // The broker closes first, yet the result is 0 and not 7, because the client had asked for the
  // end itself.
  EXPECT_EQ(ev.disconnects[0], MQTT_ERR_SUCCESS);
  client->loop_stop();
  // The broker thread leaves its last read only after the client's socket has closed, so it is
  // joined once the disconnect has been reported.
  broker.join();
  ::close(listener);
}

TEST(MqttClient, InboundQos1IsAcknowledgedAndRetainedFlagReachesTheCallback) {
  FakeBroker broker;
  broker.publish("p/machines/m1/commands", "{\"command\":\"old\"}", 1, true);  // retained before subscribe
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  auto [rc, mid] = client->subscribe("p/machines/m1/commands", 1);
  EXPECT_EQ(rc, MQTT_ERR_SUCCESS);
  // Packet id 0 is not allowed in a SUBSCRIBE, so an accepted call has to return another number.
  EXPECT_NE(mid, 0);
  ASSERT_TRUE(ev.wait([&] { return ev.messages.size() == 1; }));
  // The message was stored before the subscription existed and is replayed with the flag set; the
  // live one below arrives with it clear.
  EXPECT_TRUE(ev.messages[0].retain);
  EXPECT_EQ(ev.messages[0].payload, "{\"command\":\"old\"}");

  broker.publish("p/machines/m1/commands", "{\"command\":\"new\"}", 1, false);
  ASSERT_TRUE(ev.wait([&] { return ev.messages.size() == 2; }));
  EXPECT_FALSE(ev.messages[1].retain);
  EXPECT_EQ(ev.messages[1].qos, 1);

  // Both QoS 1 deliveries got their PUBACK.
  ASSERT_TRUE(broker.wait_until([&] { return of_type<Puback>(received(broker, 1)).size() == 2; }));
  auto acks = of_type<Puback>(received(broker, 1));
  // Each PUBACK has to name the id of the message it answers, and the order shows that they were
  // sent as the messages came in.
  EXPECT_EQ(acks[0].packet_id, ev.messages[0].mid);
  EXPECT_EQ(acks[1].packet_id, ev.messages[1].mid);

  client->unsubscribe("p/machines/m1/commands");
  // The next publish must find the subscription gone, so the broker has to have the UNSUBSCRIBE
  // first.
  ASSERT_TRUE(broker.wait_until([&] { return !of_type<Unsubscribe>(received(broker, 1)).empty(); }));
  broker.publish("p/machines/m1/commands", "{}", 1, false);
  client->disconnect();
  client->loop_stop();
  // Checked after loop_stop(), when no further callback can change the list.
  EXPECT_EQ(ev.messages.size(), 2u);
}

TEST(MqttClient, GracefulCloseSendsPublishThenDisconnectAndTheWillStaysUnpublished) {
  FakeBroker broker;
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  client->will_set("s", "offline", 1, true);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));

  client->publish("s", "offline", 1, true);
  EXPECT_EQ(client->disconnect(), MQTT_ERR_SUCCESS);
  client->loop_stop();  // waits for the DISCONNECT to be flushed
  ASSERT_TRUE(broker.wait_until([&] { return closed(broker, 1); }));
  // Works on a copy of the session, taken after it has closed, so the packet list no longer
  // changes.
  auto s = *broker.session(1);
  // CONNECT, PUBLISH and DISCONNECT make three, and this keeps the size() - 2 index below in
  // range.
  ASSERT_GE(s.received.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Publish>(s.received[s.received.size() - 2]));
  EXPECT_TRUE(std::holds_alternative<Disconnect>(s.received.back()));
  EXPECT_TRUE(broker.wills().empty());
  EXPECT_EQ(ev.disconnects, std::vector<int>{MQTT_ERR_SUCCESS});
  EXPECT_FALSE(client->socket_open());
  EXPECT_EQ(client->disconnect(), MQTT_ERR_NO_CONN);
}

TEST(MqttClient, SilentCloseSendsNoPacketSoTheBrokerPublishesTheWill) {
  FakeBroker broker;
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  client->will_set("s", "offline", 1, true);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  // Taken once the CONNACK is in, so the CONNECT is already counted and any later packet would
  // show as a difference.
  const auto before = received(broker, 1).size();

  // The loop is stopped first and the socket stays open meanwhile, so the close that follows is
  // the first thing the broker notices.
  client->loop_stop();
  client->close_socket();
  ASSERT_TRUE(broker.wait_until([&] { return closed(broker, 1); }));
  EXPECT_EQ(received(broker, 1).size(), before) << "a silent close sends nothing";
  ASSERT_EQ(broker.wills().size(), 1u);
  EXPECT_EQ(broker.wills()[0].payload, "offline");
  EXPECT_TRUE(ev.disconnects.empty());
  EXPECT_FALSE(client->socket_open());
}

TEST(MqttClient, KeepAlivePingsAndAnUnansweredPingEndsTheConnection) {
  FakeBroker broker;
  ClientOptions o;
  o.client_id = "k";
  o.keepalive_unit = 20ms;  // a keep-alive of 1 lasts 20 ms here
  auto client = Client::create(o, {});
  Events ev;
  ev.attach(*client);
  client->connect("127.0.0.1", broker.port(), 1);
  client->loop_start();
  // A second ping shows that the connection outlived the first one, so the answered ping was taken
  // into account.
  ASSERT_TRUE(broker.wait_until([&] { return of_type<Pingreq>(received(broker, 1)).size() >= 2; }));
  EXPECT_TRUE(client->is_connected());

  // The connection stays up and only the ping answers stop, so the client has to find out by
  // itself that the broker has gone quiet.
  broker.set_behaviour({.answer_pings = false});
  ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(ev.disconnects[0], MQTT_ERR_KEEPALIVE);
  EXPECT_FALSE(client->is_connected());
}

TEST(MqttClient, BadBrokerInputEndsTheConnectionWhichCanBeOpenedAgain) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after the CONNACK
    bool cut;           // then the broker closes the socket
    int rc;
  };
  // Lengths are given explicitly because some rows contain zero bytes, at which a plain C string
  // would end. The malformed PUBLISH has a body of 3 bytes: two announce a topic of 5 bytes, and
  // only one follows. The last row promises 16 bytes (0x10) and sends 4 of them before the cut, so
  // the packet is merely unfinished and the result is a lost connection, not a protocol error.
  const Case cases[] = {
      {"unknown packet type", std::string("\xF0\x00", 2), false, MQTT_ERR_PROTOCOL},
      {"oversized remaining length", std::string("\x30\xFF\xFF\xFF\x7F", 5), false, MQTT_ERR_PROTOCOL},
      {"five-byte remaining length", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), false, MQTT_ERR_PROTOCOL},
      {"malformed PUBLISH", std::string("\x30\x03\x00\x05\x61", 5), false, MQTT_ERR_PROTOCOL},
      {"second CONNACK", encode(Connack{false, 0}), false, MQTT_ERR_PROTOCOL},
      {"CONNECT from the broker", encode(Connect{}), false, MQTT_ERR_PROTOCOL},
      {"closed mid-packet", std::string("\x30\x10\x00\x03t/x", 6), true, MQTT_ERR_CONN_LOST},
  };
  FakeBroker broker;
  ClientOptions o;
  o.client_id = "bad";
  // With 1 MiB allowed, the oversized row has to fail on its announced length alone: no body ever
  // follows, so a client that waited for one would never report the error.
  o.max_packet_bytes = 1024 * 1024;
  auto client = Client::create(o, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each round, since connect_and_wait() would take the CONNACK of the
    // previous round for the new one.
    Events ev;
    ev.attach(*client);
    ASSERT_TRUE(connect_and_wait(*client, broker, ev));
    broker.send_raw(c.bytes);
    if (c.cut) broker.close_session();
    ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
    EXPECT_EQ(ev.disconnects[0], c.rc);
    EXPECT_TRUE(ev.messages.empty());
    EXPECT_FALSE(client->is_connected());
  }
  // After all that the same client connects and works.
  Events ev;
  ev.attach(*client);
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  EXPECT_TRUE(client->publish("t", "x", 1, false)->wait_for_publish(5s));
  client->disconnect();
  client->loop_stop();
}

TEST(MqttClient, RefusingConnackIsReportedThenTheConnectionEnds) {
  FakeBroker broker;
  broker.set_behaviour({.connack_rc = 5});
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  client->connect("127.0.0.1", broker.port(), 60);
  client->loop_start();
  // Waits for the disconnect, not the CONNACK, because it is reported second; after it both lists
  // can be compared in full.
  ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(ev.connacks, (std::vector<std::pair<int, int>>{{0, 5}}));
  // The broker's return code and the client's result code are both 5 here but belong to different
  // numberings: another refusal code would change only the CONNACK entry.
  EXPECT_EQ(ev.disconnects, std::vector<int>{MQTT_ERR_CONN_REFUSED});
  EXPECT_FALSE(client->is_connected());
}

TEST(MqttClient, ConnectAgainReplacesTheOpenSocketWithoutCallbacks) {
  FakeBroker broker;
  broker.set_behaviour({.answer_connect = false});
  auto client = make_client();
  Events ev;
  ev.attach(*client);
  // The CONNACK is withheld, so each round replaces a connection that is open but not yet
  // accepted.
  for (int i = 0; i < 3; ++i) {
    client->connect("127.0.0.1", broker.port(), 60);
    client->loop_start();
  }
  ASSERT_TRUE(broker.wait_until([&] {
    auto s = broker.sessions();
    // The list counts from 0 while session ids count from 1, so s[2] is session 3, the one that is
    // addressed below.
    return s.size() == 3 && !s[0].open && !s[1].open && s[2].open;
  }));
  EXPECT_TRUE(ev.disconnects.empty());
  broker.send_raw(encode(Connack{false, 0}), 3);
  ASSERT_TRUE(ev.wait([&] { return !ev.connacks.empty(); }));
  EXPECT_TRUE(client->is_connected());
  client->disconnect();
  client->loop_stop();
}

TEST(MqttClient, CallbacksCanBeReplacedWhileConnected) {
  FakeBroker broker;
  auto client = make_client();
  Events first, second;
  first.attach(*client);
  client->connect("127.0.0.1", broker.port(), 60);
  client->loop_start();
  ASSERT_TRUE(first.wait([&] { return !first.connacks.empty(); }));
  client->subscribe("c", 1);
  // The subscription has to be known to the broker before the first message, which is not retained
  // and would otherwise be lost.
  ASSERT_TRUE(broker.wait_until([&] { return !of_type<Subscribe>(received(broker, 1)).empty(); }));
  broker.publish("c", "1", 1);
  ASSERT_TRUE(first.wait([&] { return first.messages.size() == 1; }));

  second.attach(*client);
  broker.publish("c", "2", 1);
  ASSERT_TRUE(second.wait([&] { return second.messages.size() == 1; }));
  EXPECT_EQ(second.messages[0].payload, "2");

  client->set_on_message({});  // cleared: the message is still acknowledged
  broker.publish("c", "3", 1);
  // One PUBACK each for "1", "2" and "3": acknowledging does not depend on a handler being set.
  ASSERT_TRUE(broker.wait_until([&] { return of_type<Puback>(received(broker, 1)).size() == 3; }));
  EXPECT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(second.messages.size(), 1u);
  client->disconnect();
  client->loop_stop();
}

TEST(MqttClient, ABlockedCallbackNeverBlocksAPublisher) {
  FakeBroker broker;
  auto client = make_client();
  std::promise<void> in_callback;
  std::promise<void> release;
  auto released = release.get_future().share();
  Events ev;
  ev.attach(*client);
  // Set after attach(), so it takes the place of the recorder's message handler. A promise can be
  // fulfilled only once, so the test must deliver exactly one message.
  client->set_on_message([&](Client&, const Message&) {
    in_callback.set_value();
    released.wait();
  });
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  client->subscribe("c", 0);
  ASSERT_TRUE(broker.wait_until([&] { return !of_type<Subscribe>(received(broker, 1)).empty(); }));
  broker.publish("c", "x", 0);
  in_callback.get_future().wait();

  // The network thread sits in the callback; publishing from here must not wait for it.
  auto fut = std::async(std::launch::async, [&] {
    return client->publish("t", "y", 1, false)->rc() == MQTT_ERR_SUCCESS && client->subscribe("d", 1).first == 0 &&
           client->socket_open();
  });
  // The callback holds on until released: any wait for it would run the whole bound out.
  const bool answered = fut.wait_for(10s) == std::future_status::ready;
  // Released before the assertion: if that failed first, leaving the test would wait in the
  // future's destructor for calls still stuck behind the callback.
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(fut.get());
  client->disconnect();
  client->loop_stop();
}

TEST(MqttClient, StopAndReleaseFromInsideACallbackNeverJoinsItsOwnThread) {
  FakeBroker broker;
  std::shared_ptr<Client> client = make_client();
  // Watches the client's lifetime without prolonging it.
  std::weak_ptr<Client> weak = client;
  std::promise<void> done;
  client->set_on_message([&](Client& c, const Message&) {
    c.publish("ack", "1", 0, false);
    c.loop_stop();  // on its own thread: only asks it to stop
    // The reference c stays valid after this, because the running network thread holds the client
    // too.
    client.reset();  // the last outside reference goes away on the network thread
    done.set_value();
  });
  Events ev;
  // Set by hand because attach() would replace the message handler above with the recorder's.
  client->set_on_connect([&](Client&, int, int) {
    std::lock_guard lk(ev.mu);
    ev.connacks.emplace_back(0, 0);
    ev.cv.notify_all();
  });
  ASSERT_TRUE(connect_and_wait(*client, broker, ev));
  client->subscribe("c", 0);
  ASSERT_TRUE(broker.wait_until([&] { return !of_type<Subscribe>(received(broker, 1)).empty(); }));
  broker.publish("c", "x", 0);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The thread ends, releasing the client; its socket closes.
  ASSERT_TRUE(broker.wait_until([&] { return weak.expired(); }));
  ASSERT_TRUE(broker.wait_until([&] { return closed(broker, 1); }));
}

TEST(MqttClient, LoopStopIsBoundedWhenACallbackNeverReturns) {
  FakeBroker broker;
  ClientOptions o;
  o.client_id = "b";
  o.stop_timeout = 100ms;
  auto client = Client::create(o, {});
  // Shared with the callback, which outlives this test on the abandoned thread.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Captured by value, so the shared states live on with the callback even after the test's own
  // variables are gone.
  client->set_on_connect([entered, released](Client&, int, int) {
    entered->set_value();
    released.wait();
  });
  client->connect("127.0.0.1", broker.port(), 60);
  client->loop_start();
  // Makes sure that the thread is really stuck in the callback before loop_stop() is timed.
  entered->get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  client->loop_stop();
  // The stop time-out is 100 ms; the limit of 2 s leaves room for a slow machine and still catches
  // an unbounded join.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release->set_value();  // the abandoned thread finishes on its own
  client->close_socket();
}


// A connect waiting on a silent peer ends at once when cancelled from another
// thread, far inside its 30 s time-out, and the cancelled client opens no
// further socket.
TEST(MqttClient, ACancelledConnectEndsAtOnceAndNoLaterOneStarts) {
  talvenor::testing::TcpBlackhole blackhole;
  ASSERT_TRUE(blackhole.ready()) << "the listener's queue could not be filled";
  int silent_port = 0;  // accepts (in the kernel) and never says a word
  // Nobody calls accept(), yet the kernel completes the TCP connection, so the client gets past
  // TCP and stalls in the TLS handshake.
  const int silent = talvenor::testing::listen_loopback("silent TLS peer", &silent_port);
  const struct {
    const char* what;
    int port;
    bool tls;
  } rows[] = {
      {"the SYN is dropped", blackhole.port(), false},
      {"the TLS handshake is never answered", silent_port, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClientOptions o;
    o.client_id = "m1-0123abcd";
    o.connect_timeout = 30s;
    auto client = Client::create(o, {});
    if (row.tls) client->tls_set_context(make_client_tls_context(""));
    // connect() blocks its caller, so it runs on another thread, and the returned word tells a
    // cancelled connect from one that succeeded or failed in another way.
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
      try {
        client->connect("127.0.0.1", row.port, 60);
        return "connected";
      } catch (const ConnectCancelled&) {
        return "cancelled";
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    });
    // Still waiting after 300 ms: the cancel below interrupts a connect that is under way, not one
    // that has already ended.
    EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout) << "the connect was not waiting";
    const auto at = std::chrono::steady_clock::now();
    client->cancel_connect();
    ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    EXPECT_EQ(outcome.get(), "cancelled");
    EXPECT_FALSE(client->socket_open());
    // The stop request cannot be taken back, so the client stays unusable for connecting; that is
    // why each row creates its own.
    EXPECT_THROW(client->connect("127.0.0.1", row.port, 60), ConnectCancelled);
  }
  ::close(silent);
}

}  // namespace
}  // namespace talvenor::cloud::mqtt
