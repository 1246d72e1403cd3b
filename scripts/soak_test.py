#!/usr/bin/env python3
"""The soak's judge: each caused device event on the console and on the broker
apart, each within its limit, matched by the action its record states, for
every device the agent reports (those present from the start and the badges as
readers included); a delay counts only the seconds the agent was free to scan,
as its own log says; the lines a pull excuses and each WARNING kind's budget;
every step's answer; memory, threads and descriptors by their level through the
rest; the write-ahead logs a clean stop leaves; the rest's rates; the steps
every run takes and the ports it starts on."""
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402


TOPIC = "talvenor/machines/m-1/events"


def record(serial, action, event_id=None, kind="reader", reasons=None):
    """A canonical event record as both hosts send it."""
    r = {"event_type": kind, "event_id": event_id or f"{serial}-{action}", "action": action,
         "subject": {"bridge_id" if kind == "bridge" else "device_id": serial}}
    if reasons:
        r["change_reasons"] = reasons
    return json.dumps(r)


class Judge(unittest.TestCase):
    def host(self, quiet=()):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("h", "program", out.name, out.name, "scenario", 1)
        os.makedirs(h.dir)
        h.quiet = list(quiet)
        return h

    def test_held_seconds_are_the_overlap_with_every_span_counted_once(self):
        h = self.host([(10.0, 25.0), (20.0, 30.0), (50.0, 55.0)])
        cases = [  # (start, end, held)
            (0.0, 5.0, 0.0),
            (0.0, 12.0, 2.0),
            (12.0, 22.0, 10.0),
            (15.0, 60.0, 20.0),   # overlapping spans once, then the third whole
            (26.0, 52.0, 6.0),
            (31.0, 49.0, 0.0),
        ]
        for start, end, held in cases:
            with self.subTest(start=start, end=end):
                self.assertAlmostEqual(h.quiet_within(start, end), held)

    def test_an_event_is_late_only_past_the_limit_of_free_seconds(self):
        h = self.host([(100.0, 118.0)])
        h.caused = [(96.0, "KS0001", "plug key_storage"),    # held 17 s: 4 s free
                    (102.0, "KS0002", "plug key_storage"),   # plugged in the hold: 3 s free
                    (130.0, "KS0003", "plug key_storage"),   # no hold: 6 s
                    (140.0, "KS0004", "unplug key_storage")]  # never arrives
        h.broker_lines = [(117.0, TOPIC, record("KS0001", "connected")), (121.0, TOPIC, record("KS0002", "connected")),
                          (136.0, TOPIC, record("KS0003", "connected"))]
        got = soak.match_events(h)["broker"]
        self.assertEqual(got["late"], ["plug key_storage KS0003 after 6.0 s"])
        self.assertEqual(got["missing"], ["unplug key_storage KS0004"])
        self.assertEqual([round(d, 2) for d in got["delays"]], [4.0, 3.0, 6.0])
        with open(os.path.join(h.dir, "events.jsonl")) as f:
            timeline = [json.loads(line) for line in f]
        self.assertEqual([(e["serial"], e["broker"] and e["broker"]["delay_s"], e["console"]) for e in timeline],
                         [("KS0001", 4.0, None), ("KS0002", 3.0, None), ("KS0003", 6.0, None), ("KS0004", None, None)])

    def test_a_record_before_its_cause_or_already_matched_does_not_count(self):
        h = self.host()
        h.caused = [(10.0, "BGU0001", "plug usb_badge"), (20.0, "BGU0001", "unplug usb_badge")]
        h.http_events = [(5.0, record("BGU0001", "disconnected", "e1")), (11.0, record("BGU0001", "connected", "e2"))]
        got = soak.match_events(h)["console"]
        self.assertEqual((got["late"], got["missing"]), ([], ["unplug usb_badge BGU0001"]))
        self.assertEqual(got["extra"], ["wrong unplug BGU0001 at " + soak.wall(5.0)])

    def test_each_channel_is_judged_on_its_own_within_its_own_limit(self):
        h = self.host()
        h.console_limit_s = 45.0
        h.caused = [(10.0, "KS0001", "plug key_storage"),    # both in time, the console 40 s later
                    (20.0, "KS0002", "plug key_storage"),    # the broker only
                    (30.0, "KS0003", "plug key_storage"),    # the console only, in time
                    (40.0, "KS0004", "plug key_storage")]    # the broker late, the console past its own limit
        h.broker_lines = [(11.0, TOPIC, record("KS0001", "connected", "a")), (21.0, TOPIC, record("KS0002", "connected", "b")),
                          (46.0, TOPIC, record("KS0004", "connected", "d"))]
        h.http_events = [(50.0, record("KS0001", "connected", "a")), (31.0, record("KS0003", "connected", "c")),
                         (90.0, record("KS0004", "connected", "d"))]
        got = soak.match_events(h)
        self.assertEqual(got["broker"]["missing"], ["plug key_storage KS0003"])
        self.assertEqual(got["broker"]["late"], ["plug key_storage KS0004 after 6.0 s"])
        self.assertEqual(got["console"]["missing"], ["plug key_storage KS0002"])
        self.assertEqual(got["console"]["late"], ["plug key_storage KS0004 after 50.0 s"])
        failures, _ = soak.judge(h, 3, 100.0, 0.0)
        self.assertEqual(sorted(f.split(":")[0] for f in failures),
                         ["1 device events at the broker later than 5 s", "1 device events at the console later than 45 s",
                          "1 device events never reached the broker", "1 device events never reached the console"])

    def test_a_record_matches_only_the_action_it_states_of_the_device_it_is_about(self):
        heartbeat = json.dumps({"event_type": "heartbeat", "event": {"readers_connected_list": [{"device_id": "FK0001"}]}})
        badge = json.dumps({"event_type": "reader", "action": "connected", "subject": {"device_id": "BGS0002"},
                            "device": {"serial": "BGS0002", "bridge_serial": "D0C0FFEE1002"}, "event_id": "g"})
        settings = record("D0C0FFEE1002", "connected", "h", kind="bridge", reasons=["SETTINGS_APPLIED"])
        cases = [  # (records at the console, delays, extra)
            ([(21.0, heartbeat), (25.0, record("FK0001", "disconnected", "x"))], [5.0], []),
            ([(21.0, record("FK0001", "disconnected", "x")), (22.0, record("FK0001", "disconnected", "y"))],
             [1.0], ["doubled unplug FK0001 at " + soak.wall(22.0)]),
            ([(21.0, record("FK0001", "disconnected", "x")), (22.0, record("FK0001", "disconnected", "x"))], [1.0], []),
            ([(21.0, record("FK0001", "connected", "x")), (23.0, record("FK0001", "disconnected", "y"))],
             [3.0], ["wrong plug FK0001 at " + soak.wall(21.0)]),
            # The bridge's badge is a device of its own, caused by the bridge's plug.
            ([(21.0, settings), (22.0, badge), (23.0, record("FK0001", "disconnected", "y"))], [17.0, 3.0], []),
        ]
        for records, delays, extra in cases:
            with self.subTest(records=records):
                h = self.host()
                h.caused = [(20.0, "FK0001", "unplug fido_key"), (5.0, "D0C0FFEE1002", "plug bridge2"),
                            (5.0, "BGS0002", "plug badge of D0C0FFEE1002")]
                h.http_events = list(records)
                got = soak.match_events(h)["console"]
                self.assertEqual([round(d, 2) for d in got["delays"]], delays)
                self.assertEqual(got["extra"], extra)

    def test_the_first_hosts_two_forms_of_one_event_on_the_broker_are_one_event(self):
        event = {"device_id": "D0C0FFEE2001", "change": "DISCONNECTED", "reason": ["DEVICE_DISCONNECTED"]}
        canonical = json.dumps({"timestamp": 1798816745, "event": event, "event_type": "bridge", "event_id": "c1",
                                "action": "disconnected", "subject": {"bridge_id": "D0C0FFEE2001"}})
        older = json.dumps({"event_type": "bridge", "event": event, "timestamp": 1798816746})
        h = self.host()
        h.caused = [(10.0, "D0C0FFEE2001", "unplug bridge1"), (30.0, "D0C0FFEE2001", "plug bridge1")]
        # The same bridge plugged again: its next event's older form, alone, 20 s on, is an event of its own.
        again = json.dumps({"event_type": "bridge", "event": dict(event, change="CONNECTED", reason=["NEW_CONNECTION"]),
                            "timestamp": 1798816766})
        h.broker_lines = [(11.0, TOPIC, canonical), (11.1, TOPIC, older), (31.0, TOPIC, again)]
        got = soak.match_events(h)["broker"]
        self.assertEqual((got["delays"], got["extra"], got["redelivered"]), ([1.0, 1.0], [], 1))

    def test_a_device_is_pulled_only_after_settling_outside_a_hold(self):
        # Plugged at 100 s, one second before a 20 s hold: free for 5 s only at 125 s.
        h = self.host([(101.0, 121.0)])
        clock = [0.0]
        real_now = soak.now
        soak.now = lambda: clock[0]
        pulled = []
        h.control = lambda request: pulled.append(request["serial"]) if request["cmd"] == "unplug" else {"device": {}}
        try:
            for t in (104.0, 110.0, 124.9):
                clock[0] = t
                # Four devices plugged: a settled one is always pulled.
                h.plugged = {"FK0001": "fido_key", "A": "fido_key", "B": "fido_key", "C": "fido_key"}
                h.plugged_at = {"FK0001": 100.0, "A": t, "B": t, "C": t}
                soak.step_device(h, ["key_storage"])
                self.assertEqual(pulled, [], f"pulled at {t} s")
            clock[0] = 125.1
            soak.step_device(h, ["key_storage"])
            self.assertEqual(pulled, ["FK0001"])
        finally:
            soak.now = real_now

    def test_the_rests_pull_waits_for_free_seconds_outside_a_hold(self):
        # Plugged at 100 s inside a hold that ends at 104.4 s: settled at 109.4 s, not 105 s.
        h = self.host([(90.0, 104.4)])
        h.plugged = {"KS0022": "key_storage", "KS0001": "key_storage"}
        h.plugged_at = {"KS0022": 100.0, "KS0001": 20.0}
        h.logs.read = lambda: None
        clock = [105.0]
        real_now, real_sleep = soak.now, soak.time.sleep
        slept = []
        soak.now = lambda: clock[0]

        def sleep(s):
            slept.append(s)
            clock[0] += s
        soak.time.sleep = sleep
        try:
            self.assertAlmostEqual(soak.unsettled_s(h), 4.4, places=6)
            soak.wait_until_settled([h])
            self.assertAlmostEqual(clock[0], 109.4, places=6)
            self.assertLessEqual(soak.unsettled_s(h), 0.0)
            h.plugged = {}
            self.assertEqual(soak.unsettled_s(h), 0.0)
        finally:
            soak.now, soak.time.sleep = real_now, real_sleep

    def test_device_changes_of_one_host_are_a_notice_apart(self):
        h = self.host()
        clock = [50.0]
        real_now = soak.now
        soak.now = lambda: clock[0]
        h.control = lambda request: {"device": {}}
        try:
            soak.step_device(h, ["key_storage"])
            self.assertEqual(len(h.caused), 1)
            for t, changes in ((52.0, 1), (50.0 + soak.DEVICE_GAP_S - 0.1, 1), (50.0 + soak.DEVICE_GAP_S + 0.1, 2)):
                clock[0] = t
                soak.step_device(h, ["key_storage"])
                self.assertEqual(len(h.caused), changes, f"at {t} s")
        finally:
            soak.now = real_now


ADA = {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}
RESIDENT = {"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "badges": [ADA]}],
            "key_storage": [{"serial": "KS9001"}]}


def host_of(test, scenario=RESIDENT, name="durer"):
    out = tempfile.TemporaryDirectory()
    test.addCleanup(out.cleanup)
    h = soak.Host(name, "program", out.name, out.name, scenario, 1)
    os.makedirs(h.dir)
    h.pipes = h.dir
    return h


def both(h, records):
    """The records at the console and on the broker alike: [(time, text)]."""
    h.http_events = list(records)
    h.broker_lines = [(t, TOPIC, text) for t, text in records]


class Residents(unittest.TestCase):
    """Devices present from the start, and badges as readers, are judged like the
    devices the driver plugs: each change once, none without a cause."""

    START = [(11.0, record("D0C0FFEE0B01", "connected", "b0", kind="bridge", reasons=["FIRST_RUN"])),
             (11.0, record("BG0001", "connected", "g0")), (11.0, record("C0FFEE000001", "connected", "g1")),
             (11.5, record("KS9001", "connected", "k0"))]

    def test_a_change_of_a_device_that_stays_plugged_fails(self):
        cases = [  # (records after the start, extra)
            ([], []),
            # A false unplug and replug of the resident bridge.
            ([(40.0, record("D0C0FFEE0B01", "disconnected", "b1", kind="bridge")),
              (45.0, record("D0C0FFEE0B01", "connected", "b2", kind="bridge", reasons=["NEW_CONNECTION"]))],
             ["wrong unplug D0C0FFEE0B01 at " + soak.wall(40.0), "doubled plug D0C0FFEE0B01 at " + soak.wall(45.0)]),
            # A doubled connect of it.
            ([(50.0, record("D0C0FFEE0B01", "connected", "b3", kind="bridge", reasons=["CONNECT_EVENT_DEFERRED"]))],
             ["doubled plug D0C0FFEE0B01 at " + soak.wall(50.0)]),
            # The badge's radio address out and in again while the badge stayed in range.
            ([(60.0, record("C0FFEE000001", "disconnected", "g2")), (61.0, record("C0FFEE000001", "connected", "g3"))],
             ["wrong unplug C0FFEE000001 at " + soak.wall(60.0), "doubled plug C0FFEE000001 at " + soak.wall(61.0)]),
            # The key-storage device present from the start, reported again.
            ([(70.0, record("KS9001", "connected", "k1"))], ["doubled plug KS9001 at " + soak.wall(70.0)]),
        ]
        for later, extra in cases:
            with self.subTest(later=later):
                h = host_of(self)
                h.note_residents(10.0)
                both(h, self.START + later)
                got = soak.match_events(h)
                for channel in soak.CHANNELS:
                    self.assertEqual(got[channel]["missing"], [])
                    self.assertEqual(got[channel]["extra"], extra)
                failures, _ = soak.judge(h, 3, 100.0, 0.0)
                self.assertEqual(any("no cause explains" in f for f in failures), bool(extra))

    def test_a_resident_device_not_reported_at_the_start_is_missing(self):
        h = host_of(self)
        h.note_residents(5.0)
        h.note_residents(10.0)  # started again on other ports: caused once, by the last start
        self.assertEqual(len(h.caused), 4)
        self.assertEqual(len(h.spans["D0C0FFEE0B01"]), 1)
        both(h, self.START[:2])
        got = soak.match_events(h)
        self.assertEqual(got["console"]["missing"], ["plug resident badge C0FFEE000001",
                                                     "plug resident key_storage KS9001"])
        # A host learns its broker from the console's answer to its first events: at its
        # start only the console is owed them, and a record on the broker still counts once.
        h.http_events = list(self.START)
        h.broker_lines = [(t, TOPIC, text) for t, text in self.START[:1] + self.START[:1]]
        got = soak.match_events(h)
        self.assertEqual((got["console"]["missing"], got["broker"]["missing"], got["broker"]["extra"]), ([], [], []))
        self.assertEqual(got["broker"]["redelivered"], 1)

    def test_a_resident_owed_to_the_console_alone_takes_no_later_causes_broker_record(self):
        # The broker heard nothing at the start; the badge went out and in and each change was
        # heard at once. The start's cause must not take the range-in's record, which would
        # leave the range-in to a later record (late) and the last change to none (missing).
        h = host_of(self)
        h.note_residents(10.0)
        h.caused += [(40.0, "BG0001", "unplug badge out of range"), (60.0, "BG0001", "plug badge in range"),
                     (80.0, "BG0001", "unplug badge out of range"), (100.0, "BG0001", "plug badge in range")]
        h.caused.sort()
        h.http_events = list(self.START) + [(41.0, record("BG0001", "disconnected", "a")),
                                             (61.0, record("BG0001", "connected", "b")),
                                             (81.0, record("BG0001", "disconnected", "c")),
                                             (101.0, record("BG0001", "connected", "d"))]
        h.broker_lines = [(t, TOPIC, text) for t, text in h.http_events if t > 12.0]
        got = soak.match_events(h)
        self.assertEqual((got["broker"]["missing"], got["broker"]["late"], got["broker"]["extra"]), ([], [], []))
        self.assertEqual((got["console"]["missing"], got["console"]["late"]), ([], []))

    def test_range_changes_are_causes_of_both_identities_a_change_apart(self):
        h = host_of(self)
        h.note_residents(10.0)
        clock = [100.0]
        real_now = soak.now
        soak.now = lambda: clock[0]
        sent = []
        h.control = lambda request: sent.append(request["cmd"]) or {"ok": True}
        try:
            soak.step_range(h, "D0C0FFEE0B01", ADA)
            clock[0] = 100.0 + soak.RANGE_GAP_S - 0.5
            soak.step_range(h, "D0C0FFEE0B01", ADA)  # too soon: waits
            clock[0] = 100.0 + soak.RANGE_GAP_S + 0.5
            soak.step_range(h, "D0C0FFEE0B01", ADA)
        finally:
            soak.now = real_now
        self.assertEqual(sent, ["badge_out_of_range", "badge_in_range"])
        later = [(t, serial, what) for t, serial, what in h.caused if t >= 100.0]
        self.assertEqual(sorted((serial, what.split()[0]) for _, serial, what in later),
                         [("BG0001", "plug"), ("BG0001", "unplug"), ("C0FFEE000001", "plug"), ("C0FFEE000001", "unplug")])
        self.assertIs(soak.in_range(h, "BG0001", 103.0), False)
        self.assertIs(soak.range_steady(h, "BG0001", 101.0, 105.0), False)
        self.assertIsNone(soak.range_steady(h, "BG0001", 99.0, 105.0))
        # The serial's out-and-in reported, the radio address's not: a loss, not a debounce.
        both(h, self.START + [(100.5, record("BG0001", "disconnected", "o1")),
                              (108.5, record("BG0001", "connected", "i1"))])
        self.assertEqual(soak.match_events(h)["broker"]["missing"],
                         ["unplug badge out of range C0FFEE000001", "plug badge in range C0FFEE000001"])

    def test_a_range_change_waits_for_free_seconds_outside_a_hold(self):
        # Out at 100 s, a connect holds the scans from 101 s to 116 s: an in before 122 s
        # would fall where no scan of the agent's could see the badge gone.
        h = host_of(self)
        h.quiet = [(101.0, 116.0)]
        clock = [100.0]
        real_now = soak.now
        soak.now = lambda: clock[0]
        sent = []
        h.control = lambda request: sent.append((clock[0], request["cmd"])) or {"ok": True}
        try:
            for t in (100.0, 100.0 + soak.RANGE_GAP_S + 0.5, 115.0, 121.9, 122.1):
                clock[0] = t
                soak.step_range(h, "D0C0FFEE0B01", ADA)
        finally:
            soak.now = real_now
        self.assertEqual(sent, [(100.0, "badge_out_of_range"), (122.1, "badge_in_range")])

    def test_a_badge_is_known_by_its_serial_a_transport_poll_after_its_radio_address(self):
        h = host_of(self)
        h.note_residents(10.0)
        h.range_changes["BG0001"] = [(50.0, False), (100.0, True)]
        h.caused += [(50.0, "BG0001", "unplug badge out of range"), (50.0, "C0FFEE000001", "unplug badge out of range"),
                     (100.0, "BG0001", "plug badge in range"), (100.0, "C0FFEE000001", "plug badge in range")]
        both(h, self.START + [(50.5, record("BG0001", "disconnected", "o1")),
                              (50.5, record("C0FFEE000001", "disconnected", "o2")),
                              (107.0, record("BG0001", "connected", "i1")),
                              (107.0, record("C0FFEE000001", "connected", "i2"))])
        self.assertEqual(soak.match_events(h)["broker"]["late"], ["plug badge in range C0FFEE000001 after 7.0 s"])

    def test_a_bridges_badges_come_and_go_with_it(self):
        h = host_of(self, scenario={})
        h.control = lambda request: {"ok": True, "device": {}}
        real_now = soak.now
        clock = [100.0]
        soak.now = lambda: clock[0]
        try:
            h.rng.random = lambda: 0.9  # plug
            h.rng.choice = lambda seq: seq[0]
            soak.step_device(h, ["bridge2"])
            clock[0] = 200.0
            h.rng.random = lambda: 0.1  # pull
            soak.step_device(h, ["bridge2"])
        finally:
            soak.now = real_now
        whats = sorted((serial, what) for _, serial, what in h.caused)
        self.assertEqual(whats, [("BGS0001", "plug badge of D0C0FFEE1001"), ("BGS0001", "unplug badge of D0C0FFEE1001"),
                                 ("C0FFEE100001", "plug badge of D0C0FFEE1001"),
                                 ("C0FFEE100001", "unplug badge of D0C0FFEE1001"),
                                 ("D0C0FFEE1001", "plug bridge2"), ("D0C0FFEE1001", "unplug bridge2")])


class Answers(unittest.TestCase):
    """Every step's answer is read and judged."""

    def test_commands_are_judged_by_their_acknowledgements(self):
        h = host_of(self)
        ack = "talvenor/machines/m-1/diagnostics"
        h.commands = [{"t": 10.0, "request_id": "r1", "command": "refresh_settings"},
                      {"t": 11.0, "request_id": "r2", "command": "badgelink_commands", "mac": ADA["mac"]},
                      {"t": 12.0, "request_id": "r3", "command": "registry_state"},
                      {"t": 13.0, "request_id": "r4", "command": "collect_logs"},
                      {"t": 14.0, "request_id": "r5", "command": "check_firmware"},
                      {"t": 15.0, "request_id": "r6", "command": "collect_logs"},
                      {"t": 16.0, "request_id": "r7", "command": "collect_logs"}]
        h.broker_lines = [(10.1, ack, json.dumps({"request_id": "r1", "status": "ok"})),
                          (11.1, ack, json.dumps({"request_id": "r2", "status": "error", "error": "bad_request",
                                                  "message": "'mac'"})),
                          # A bundle that could not be uploaded, and one the console took.
                          (13.5, ack, json.dumps({"request_id": "r4", "status": "error", "bundle_id": None,
                                                  "message": "reserve failed: HTTP 404"})),
                          (14.0 + soak.COMMAND_LIMIT_S + 1, ack, json.dumps({"request_id": "r5", "status": "ok"})),
                          (15.5, ack, json.dumps({"request_id": "r6", "status": "ok", "bundle_id": "bundle-1"})),
                          (16.5, ack, json.dumps({"request_id": "r7", "status": "ok", "bundle_id": None}))]
        failures = soak.judge_commands(h, 12.0 + soak.COMMAND_LIMIT_S + 5)
        self.assertEqual(len(failures), 5, failures)
        self.assertIn("badgelink_commands (r2) answered", failures[0])
        self.assertIn("bad_request", failures[0])
        self.assertIn("registry_state (r3) not answered", failures[1])
        self.assertIn("collect_logs (r4) answered", failures[2])
        self.assertIn("check_firmware (r5) not answered", failures[3])
        self.assertIn("collect_logs (r7) answered", failures[4])
        self.assertIn("no bundle_id", failures[4])
        # A bundle_id the console never took is no bundle uploaded.
        h.console_bundles = {"bundle-2"}
        self.assertTrue(any("collect_logs (r6)" in f for f in soak.judge_commands(h, 100.0)))
        h.console_bundles = {"bundle-1"}
        # A command sent a moment ago and not answered yet is not due.
        self.assertEqual([f.split(" (")[0] for f in soak.judge_commands(h, 12.0 + 1)],
                         ["command badgelink_commands", "command collect_logs", "command check_firmware",
                          "command collect_logs"])
        judged, _ = soak.judge(h, 3, 100.0, 0.0)
        self.assertTrue(any("registry_state (r3) not answered" in f for f in judged), judged)
        # The report counts by the same verdicts: the late answer failed, the wrong one too.
        real_now = soak.now
        soak.now = lambda: 12.0 + soak.COMMAND_LIMIT_S + 5
        try:
            counts = soak.answer_counts(h)
        finally:
            soak.now = real_now
        self.assertEqual(counts, {"command badgelink_commands": {"ok": 0, "failed": 1},
                                  "command check_firmware": {"ok": 0, "failed": 1},
                                  "command collect_logs": {"ok": 1, "failed": 2},
                                  "command refresh_settings": {"ok": 1, "failed": 0},
                                  "command registry_state": {"ok": 0, "failed": 1}})

    def test_a_badge_link_command_asks_for_a_session_and_is_judged_by_the_one_it_opened(self):
        class Pick:  # the dice choose the badge-link command and the first badge
            def choice(self, items):
                return "badgelink_commands" if "badgelink_commands" in items else items[0]
        h = host_of(self)
        h.note_residents(10.0)
        h.rng = Pick()
        sent = []
        h.mqtt_command = lambda command, **extra: sent.append((command, extra)) or True
        soak.step_command(h, [soak.now()])
        self.assertEqual(sent, [("badgelink_commands", {"mac": ADA["mac"], "connect": True})])
        ack = "talvenor/machines/m-1/diagnostics"
        opened = {"status": "ok", "session": "opened", "ran": 0}
        unreachable = {"status": "error", "error": "unreachable", "session": False}
        cases = [  # (Ada's range changes, the bridge's pull, answer, failed)
            ([], None, opened, False),
            ([], None, {"status": "ok", "session": False}, True),     # nothing reached the badge
            ([], None, unreachable, True),                           # in range all through
            ([(100.5, False)], None, unreachable, False),            # left meanwhile
            ([(100.5, False)], None, opened, False),
            ([(50.0, False), (100.5, True)], None, opened, False),   # came back meanwhile
            ([], 100.5, unreachable, False),                         # its bridge pulled meanwhile
            ([], None, {"status": "error", "error": "busy"}, True),
        ]
        for changes, pulled, answer, failed in cases:
            with self.subTest(changes=changes, pulled=pulled, answer=answer):
                h = host_of(self)
                h.note_residents(10.0)
                h.range_changes["BG0001"] = list(changes)
                h.spans["D0C0FFEE0B01"][0]["to"] = pulled
                h.commands = [{"t": 100.0, "request_id": "b1", "command": "badgelink_commands", "mac": ADA["mac"]}]
                h.broker_lines = [(101.0, ack, json.dumps(dict(answer, request_id="b1")))]
                self.assertEqual(bool(soak.judge_commands(h, 200.0)), failed, soak.judge_commands(h, 200.0))
        # The report lists each command's outcomes by what its answers say.
        h.commands.append({"t": 120.0, "request_id": "l1", "command": "collect_logs"})
        h.commands.append({"t": 130.0, "request_id": "b2", "command": "badgelink_commands", "mac": ADA["mac"]})
        h.broker_lines += [(121.0, ack, json.dumps({"request_id": "l1", "status": "ok", "bundle_id": "bundle-1"})),
                           (131.0, ack, json.dumps(dict(opened, request_id="b2")))]
        self.assertEqual(soak.command_outcomes(h), {"badgelink_commands": {"error busy session null": 1,
                                                                           'ok session "opened"': 1},
                                                    "collect_logs": {"ok with a bundle_id": 1}})

    def test_a_badge_link_command_names_a_badge_the_host_can_reach(self):
        h = host_of(self)
        h.note_residents(10.0)
        h.range_changes["BG0001"] = [(20.0, False)]
        real_now = soak.now
        try:
            soak.now = lambda: 15.0
            self.assertEqual(soak.badge_for_command(h), "C0:FF:EE:00:00:01")
            soak.now = lambda: 25.0
            self.assertIsNone(soak.badge_for_command(h))
        finally:
            soak.now = real_now

    def test_a_dead_or_silent_control_pipe_and_a_dead_local_service_fail_the_run(self):
        real = soak.CONTROL_LIMIT_S
        soak.CONTROL_LIMIT_S = 1.0  # the silent pipe's wait; the others answer at once
        self.addCleanup(setattr, soak, "CONTROL_LIMIT_S", real)

        def serve(path, answer):
            srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            srv.bind(path)
            srv.listen(1)
            self.addCleanup(srv.close)

            def run():
                conn, _ = srv.accept()
                conn.recv(1 << 16)
                if answer is not None:
                    conn.send(answer)
                time.sleep(2.0)
                conn.close()
            threading.Thread(target=run, daemon=True).start()
        cases = [  # (server's answer, or no server at all, ok)
            ("state", b'{"bridges": [], "ok": true}', True),
            ("dead", None, False),
            ("silent", b"", False),
            ("refusal", b'{"error": "unknown command"}', False),
        ]
        for name, answer, ok in cases:
            with self.subTest(name):
                h = host_of(self)
                if name != "dead":
                    serve(os.path.join(h.pipes, "TalvenorDurerControl"), answer or None)
                soak.step_control_pipe(h)
                self.assertEqual([a[2] for a in h.answers], [ok])
                failures, _ = soak.judge(h, 3, 100.0, 0.0)
                self.assertEqual(any("control get_state" in f for f in failures), not ok, failures)
        h = host_of(self)
        h.durer_port = soak.free_port()  # nobody listens
        soak.step_https(h)
        self.assertEqual(h.answers[0][1:3], ("https GET /v1/devices", False))
        self.assertIn("status 000", h.answers[0][3])


class Connects(unittest.TestCase):
    """A logon connect ends as its badge's range says."""

    def test_connects_are_judged_by_the_badges_range_all_through(self):
        timeout = {"ok": False, "error_code": soak.ERR_CONNECT_TIMEOUT, "message": "timed out"}
        refused = {"ok": False, "error_code": soak.ERR_UNKNOWN_HINT, "message": "That Badge is no longer in range"}
        ok = {"ok": True, "error_code": 0, "message": ""}
        cases = [  # (range changes of Ada, result, failed)
            ([], ok, False),
            ([], timeout, True),                                   # in range all through
            ([], None, True),                                      # no result at all
            ([(50.0, False)], refused, False),                     # out of range long before
            ([(50.0, False)], timeout, False),                     # a tile the roster still keeps
            ([(50.0, False)], ok, True),                           # connected a badge out of range
            ([(50.0, False)], {"ok": False, "error_code": 102, "message": "busy"}, True),
            ([(98.0, False)], timeout, False),                     # left just before: not judged by range
            ([(105.0, False)], timeout, False),                    # left during the connect
        ]
        for changes, result, failed in cases:
            with self.subTest(changes=changes, result=result):
                h = host_of(self)
                h.note_residents(10.0)
                h.range_changes["BG0001"] = list(changes)
                h.connects = [{"t": 100.0, "end": 110.0, "display": "Bright gull", "badge": "BG0001", "result": result}]
                self.assertEqual(bool(soak.judge_connects(h)), failed, soak.judge_connects(h))

    def test_a_badge_in_range_has_its_tile(self):
        h = host_of(self)
        h.note_residents(10.0)
        ada = {soak.avatar_seed(ADA["mac"]): "BG0001"}
        h.range_changes["BG0001"] = [(100.0, False), (200.0, True)]
        other = {"avatar_seed": 1, "display": "Bold marmot"}
        cases = [  # (at, tiles, missing)
            (90.0, [other], ["BG0001"]),                                 # in range for 80 s, no tile
            (90.0, [other, {"avatar_seed": soak.avatar_seed(ADA["mac"])}], []),
            (150.0, [other], []),                                        # out of range
            (205.0, [other], []),                                        # back a moment ago
            (90.0, [other] * soak.TILES_MAX, []),                        # the cap may have cut it
        ]
        for at, tiles, missing in cases:
            with self.subTest(at=at, tiles=len(tiles)):
                self.assertEqual(soak.missing_tiles(h, tiles, ada, at), missing)

    def test_a_tile_is_told_by_its_avatar_seed(self):
        digest = __import__("hashlib").sha256(b"C0:FF:EE:00:00:01").digest()
        self.assertEqual(soak.avatar_seed("c0-ff-ee-00-00-01"), int.from_bytes(digest[:4], "big"))


class WarningBudgets(unittest.TestCase):
    """Each WARNING kind has its own budget, zero for a kind the driver cannot cause."""

    HID = "2027-01-02 08:00:00,000 - talvenor_durer.fido2.hid.windows - WARNING - HID enum: Talvenor bridge path " \
          "{} filtered out by get_descriptor (Not a CTAP device) \u2014 likely stale"
    NO_ADS = "2027-01-02 08:00:00,000 - talvenor_durer.bridge_service - WARNING - BLE ADV [{}]: No advertisements " \
             "received for 60.2s. Entering UNHEALTHY state"
    REBUILD = "2027-01-02 08:00:00,000 - talvenor_durer.bridge_service - WARNING - BLE ADV [{}]: forcing v2 client " \
              "rebuild \u2014 no advertisements for 60s; rebuild_count=1"
    STEP = "2027-01-02 08:00:00,000 - talvenor.mgmt_hid - WARNING - adv puller fell behind bridge ring; cursor " \
           "advanced from {} to {}"
    LINK = "2027-01-02 08:00:00,000 - talvenor_durer.bridge_service - WARNING - BLE ADV [D0C0FFEE0B01]: Device " \
           "disconnection detected (error #1): read /dev/hidraw0: timed out"
    RECONNECT = "2027-01-02 08:00:00,000 - talvenor_durer.bridge_service - WARNING - BLE ADV [D0C0FFEE0B01]: " \
                "Attempting HID reconnection..."

    def judge(self, lines, out_spells=(), resets=0, minutes=30):
        h = host_of(self)
        h.note_residents(0.0)
        h.range_changes["BG0001"] = [c for a, b in out_spells for c in ((a, False), (b, True))]
        h.ring_resets = resets
        h.logs.warning_lines = [(50.0, line) for line in lines]
        failures, _ = soak.judge(h, minutes, minutes * 50.0, 0.0)
        return [f for f in failures if "WARNING" in f]

    def test_each_kind_within_its_budget_passes_and_over_it_fails(self):
        cases = [  # (lines, Ada's silences, rings emptied, failed)
            ([self.HID.format("/dev/hidraw1"), self.HID.format("/dev/hidraw2")], (), 0, False),
            ([self.HID.format("/dev/hidraw1"), self.HID.format("/dev/HIDRAW1")], (), 0, True),   # a path twice
            ([self.NO_ADS.format("D0C0FFEE0B01"), self.REBUILD.format("D0C0FFEE0B01")], [(100.0, 170.0)], 0, False),
            ([self.NO_ADS.format("D0C0FFEE0B01")] * 2, [(100.0, 170.0)], 0, True),   # once per episode
            ([self.NO_ADS.format("D0C0FFEE0B01")] * 2, [(100.0, 170.0), (300.0, 380.0)], 0, False),
            ([self.NO_ADS.format("D0C0FFEE0B01")], [(100.0, 130.0)], 0, True),      # no silence of a minute
            ([self.STEP.format(377, 378)], (), 1, False),
            ([self.STEP.format(377, 378)], (), 0, True),                             # no ring emptied
            ([self.STEP.format(377, 380)], (), 1, True),                             # advertisements lost
            ([self.LINK], (), 0, True),                                              # a kind of no budget
            ([self.RECONNECT], [(100.0, 170.0)], 0, False),                          # an escalation's reconnect
            ([self.RECONNECT], (), 0, True),                                         # with no silence
        ]
        for lines, spells, resets, failed in cases:
            with self.subTest(lines=[line[60:120] for line in lines], spells=spells, resets=resets):
                self.assertEqual(bool(self.judge(lines, spells, resets)), failed, self.judge(lines, spells, resets))

    def test_a_badge_link_commands_lines_pass_once_per_command_and_a_lost_status_only_after_a_range_in(self):
        opened = "2027-01-02 08:00:00,000 - talvenor_durer.badgelink_sessions - WARNING - badgelink: 010000eeffc0: " \
                 "session opened on request for signed commands, relay key handed off"
        lost = "2027-01-02 08:00:00,000 - talvenor_durer.badgelink_sessions - WARNING - badgelink: 010000eeffc0: " \
               "no signed status (StateError: badge sent no reply)"
        cases = [  # (lines, commands sent at, Ada back in range at, failed)
            ([opened], [50.0], None, False),
            ([opened] * 2, [50.0], None, True),                  # once per command
            ([lost], [50.0], 45.0, False),                       # the link the range-in replaced
            ([lost], [50.0], None, True),                        # no range-in: a badge that did not answer
            ([lost], [50.0], 30.0, True),                        # a range-in long before
            ([lost] * 2, [50.0], 45.0, True),
        ]
        for lines, sent, back_at, failed in cases:
            with self.subTest(lines=[line[95:150] for line in lines], back_at=back_at):
                h = host_of(self)
                h.note_residents(0.0)
                if back_at is not None:
                    h.range_changes["BG0001"] = [(back_at - 5.0, False), (back_at, True)]
                h.commands = [{"t": t, "request_id": f"r{t}", "command": "badgelink_commands"} for t in sent]
                h.logs.warning_lines = [(50.0, line) for line in lines]
                failures = [f for f in soak.judge(h, 30, 1500.0, 0.0)[0] if "WARNING" in f]
                self.assertEqual(bool(failures), failed, failures)

    def test_a_flood_of_one_kind_fails_however_long_the_run(self):
        h = host_of(self)
        h.logs.warning_lines = [(50.0 + i, self.LINK) for i in range(299)]  # under 10 a minute
        failures = [f for f in soak.judge(h, 30, 1500.0, 0.0)[0] if "WARNING" in f]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("299 WARNING lines of no budgeted kind", failures[0])

    def test_a_version_1_bridge_opens_an_episode_each_minute_of_its_silence(self):
        h = host_of(self, scenario={})
        h.spans["D0C0FFEE2001"] = [{"from": 100.0, "to": 290.0, "generation": 1, "badges": []}]
        self.assertEqual(soak.episodes_allowed(h, "D0C0FFEE2001", 400.0), 3)
        h.spans["D0C0FFEE1001"] = [{"from": 100.0, "to": None, "generation": 2, "badges": []}]
        self.assertEqual(soak.episodes_allowed(h, "D0C0FFEE1001", 400.0), 1)


class Stop(unittest.TestCase):
    def test_a_write_ahead_log_left_after_a_clean_stop_fails(self):
        h = host_of(self)
        data = os.path.join(h.dir, "ProgramData", "TalvenorDurer")
        os.makedirs(data)
        os.makedirs(os.path.join(h.dir, "peers"))
        for name in ("local_db.db", os.path.join("..", "..", "peers", "stub.db-wal")):
            with open(os.path.join(data, name), "wb") as f:
                f.write(b"x" * 4096)
        self.assertEqual(soak.stop_failures(h, 0), ([], []))
        with open(os.path.join(data, "local_db.db-wal"), "wb") as f:
            f.write(b"x" * 3 * 1024)
        failures, left = soak.stop_failures(h, 0)
        self.assertEqual(left, [(os.path.join("ProgramData", "TalvenorDurer", "local_db.db-wal"), 3)])
        self.assertIn("write-ahead logs left", failures[0])
        self.assertEqual(soak.stop_failures(h, 66), (["stopped with status 66"], []))


class Quiet(unittest.TestCase):
    """The CTAP-quiet spans come from what the agent logs it armed."""

    def test_spans_are_armed_from_the_agents_lines_at_their_own_times(self):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer", "program", out.name, out.name, "scenario", 1)
        os.makedirs(h.dir)
        base = soak.now() - 100.0
        line = "{} - talvenor.logon.pipe - INFO - cp_pipe: CTAP quiet armed for 15 s {}"
        with open(h.logs.path, "w") as f:
            f.write("\n".join([
                line.format(soak.wall(base), "at the connect's start"),      # a connect that failed
                line.format(soak.wall(base + 30.0), "at the connect's start"),
                line.format(soak.wall(base + 38.5), "after the badge connected"),
                "{} - talvenor.logon.pipe - INFO - cp_pipe: connect for unknown hint x".format(soak.wall(base + 50.0)),
                "[PIPE] CTAP quiet armed for 15 s",                          # no stamp: no time to place it
            ]) + "\n")
        h.logs.read()
        spans = [(round(a - base, 2), round(b - base, 2)) for a, b in h.quiet]
        self.assertEqual(spans, [(0.0, 15.0), (30.0, 45.0), (38.5, 53.5)])
        self.assertAlmostEqual(h.quiet_within(base, base + 60.0), 15.0 + 23.5, places=2)


def samples(minutes, every_s=10.0, **fields):
    """A run's samples: each field a function of the minute."""
    out = []
    for i in range(int(minutes * 60 / every_s) + 1):
        t = i * every_s
        s = {"t": t, "minute": t / 60}
        for f in soak.MEMORY_FIELDS + ("threads", "fds"):
            s[f] = fields.get(f, lambda m: 100)(t / 60)
        out.append(s)
    return out


class Growth(unittest.TestCase):
    """Anonymous memory, threads and descriptors are judged by their level through
    the rest, on each minute's floor; Pss and private memory are printed."""

    def judge(self, minutes=30, sanitized=False, **fields):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer", "program", out.name, out.name, "scenario", 1)
        h.sanitized = sanitized
        os.makedirs(h.dir)
        h.samples = samples(minutes, **fields)
        failures, _ = soak.judge(h, minutes, minutes * 60 - soak.rest_seconds(minutes * 60), 0.0)
        return sorted({f.split()[0] for f in failures if "an hour" in f or " steps " in f})

    def test_steady_growth_fails_at_a_mebibyte_an_hour_and_noise_and_spikes_pass(self):
        def noisy(level, rate_kb_h=0.0, spike_at=None):
            # As the agents' samples go: each minute's floor within a few pages either way,
            # the other samples up to 200 kB above it (a busy moment's workers) and one a
            # minute lifted by 0.4 MB (the first host's minute cycle).
            def at(m):
                i = int(round(m * 6))
                above = 0 if i % 6 == 0 else (i * 7919) % 200 + (400 if i % 6 == 3 else 0)
                return (level + rate_kb_h * m / 60 + (8 * 1024 if spike_at and abs(m - spike_at) < 0.1 else 0)
                        + (i * 7919) % 7 * 4 - 12 + above)
            return at
        cases = [  # (fields, fields failed)
            ({"anon_kb": noisy(250 * 1024, 1024)}, ["anon_kb"]),              # 1 MiB an hour
            ({"anon_kb": noisy(250 * 1024, 256)}, []),                        # a quarter of it
            ({"anon_kb": noisy(250 * 1024, spike_at=12)}, []),                # a lone spike
            ({"anon_kb": lambda m: 250 * 1024 + min(m, 4) * 4096}, []),       # filled in the warm-up
            ({"pss_kb": noisy(9444, 20000), "private_kb": noisy(9000, 20000)}, []),  # printed, not judged
            ({"threads": lambda m: 40 + int(m / 2)}, ["threads"]),             # one more every 2 minutes
            ({"threads": lambda m: 40 + int(m * 6) % 5}, []),                  # come and go
            # Workers of busier and busier minutes, back to 55 within each minute.
            ({"threads": lambda m: 55 + (max(0, int(m) - 10) if int(m * 6) % 3 else 0)}, []),
            ({"threads": lambda m: 55 + int(m / 5) + (8 if int(m * 6) % 2 else 0)}, ["threads"]),  # floor climbs
            ({"fds": lambda m: 30 + int(m)}, ["fds"]),
        ]
        for fields, failed in cases:
            with self.subTest(fields=sorted(fields)):
                self.assertEqual(self.judge(**fields), failed)

    def test_memory_is_judged_by_its_level_after_the_first_peak(self):
        dice = random.Random(7)
        jitter = [dice.uniform(-200, 200) for _ in range(400)]

        def noise(m):
            return jitter[int(round(m * 6))]

        def peak_at(*at):
            return lambda m: 55 + (22 if any(a <= m < a + 1 for a in at) else 0)

        def step(at, kb=200):
            return lambda m: 250 * 1024 + noise(m) + (kb if m >= at else 0)

        def leak_from(at, kb_h=512):
            return lambda m: 250 * 1024 + noise(m) + max(0.0, m - at) * kb_h / 60
        cases = [  # (what, fields, fields failed)
            # A bounded step at the first peak of bridges, wherever the peak falls, and the
            # first host's minute cycle lifting one sample a minute by 0.4 MB.
            ("step at minute 12.5", {"anon_kb": step(12.5), "threads": peak_at(12.5)}, []),
            ("step at minute 9", {"anon_kb": step(9), "threads": peak_at(9)}, []),
            ("step at minute 16", {"anon_kb": step(16), "threads": peak_at(16)}, []),
            ("minute cycle", {"anon_kb": lambda m: step(12.5)(m) + (400 if int(m * 6) % 6 == 3 else 0),
                              "threads": peak_at(12.5)}, []),
            # A second peak as high as the first, just before the rest, takes its own step
            # and the level stays there (the second host, seed 1265025860: 4,820 kB after
            # the peak at minute 5, 5,080 from the peak at minute 19 to the end).
            ("a second step at a later peak", {"anon_kb": lambda m: step(5)(m) + (260 if m >= 19 else 0),
                                              "threads": peak_at(5, 19)}, []),
            # A leak of 512 kB an hour, from the start, from the first peak or in the rest alone.
            ("leak all run", {"anon_kb": leak_from(0), "threads": peak_at(12.5)}, ["anon_kb"]),
            ("leak from the peak", {"anon_kb": leak_from(12.5), "threads": peak_at(12.5)}, ["anon_kb"]),
            ("leak in the rest", {"anon_kb": leak_from(20), "threads": peak_at(8)}, ["anon_kb"]),
            ("a quarter of it", {"anon_kb": leak_from(0, 128), "threads": peak_at(8)}, []),
            # Memory the driving keeps that no peak explains: a step past the bound.
            ("an unbounded step", {"anon_kb": lambda m: step(8)(m) + (1300 if m >= 14 else 0),
                                   "threads": peak_at(8)}, ["anon_kb"]),
            # A leak of the driving alone (8 MB an hour from minute 5 to 20, then flat),
            # whether the first peak comes early or just before the rest.
            ("a driving leak, early peak", {"anon_kb": lambda m: step(0)(m) + min(max(m - 5, 0), 15) * 8192 / 60,
                                           "threads": peak_at(6)}, ["anon_kb"]),
            ("a driving leak, late peak", {"anon_kb": lambda m: step(0)(m) + min(max(m - 5, 0), 15) * 8192 / 60,
                                          "threads": peak_at(19)}, ["anon_kb"]),
        ]
        for what, fields, failed in cases:
            with self.subTest(what):
                self.assertEqual(self.judge(**fields), failed)

    def test_threads_and_descriptors_are_judged_by_their_level_through_the_rest(self):
        def plugged(base, at, until, each):
            # Bridges held plugged from minute `at` to `until`, their threads or descriptors
            # present all those minutes; a busy moment's workers come and go above the floor.
            return lambda m: base + (each if at <= m < until else 0) + (6 if int(m * 6) % 3 == 1 else 0)
        # Seed 809090871, the first host's floors minute by minute: up to 69 from minute 13
        # while the driver held bridges plugged, 56 through the rest as at minute 10 (a slope
        # of the driving's floors reads 28.8 threads an hour).
        held_late = {"threads": [53, 55, 55, 67, 54, 58, 55, 54, 57, 55, 56, 56, 57, 64, 69, 61, 56, 64, 64] + [56] * 12,
                     "fds": [55, 55, 55, 58, 55, 56, 55, 55, 55, 55, 55, 55, 55, 57, 58, 56, 55, 57, 57] + [55] * 12}

        def floors(field):
            return lambda m: held_late[field][int(m)] + (6 if int(m * 6) % 3 == 1 else 0)
        cases = [  # (what, fields, fields failed)
            ("bridges held plugged late, as sampled", {"threads": floors("threads"), "fds": floors("fds")}, []),
            ("bridges held plugged late", {"threads": plugged(56, 13, 20, 9), "fds": plugged(55, 13, 20, 3)}, []),
            ("bridges held plugged early", {"threads": plugged(56, 5, 9, 9)}, []),
            # A periodic worker between two of its turns lowers one floor by two.
            ("a low minute", {"threads": lambda m: 56 - (2 if 7 <= m < 8 else 0)}, []),
            # A burst of eight bridges at minute 10, each leaving a thread behind when pulled:
            # the median slope of the driving's floors is 0, the rest stands 8 above its low.
            ("a burst keeps a thread per bridge",
             {"threads": lambda m: 55 + (40 if 10 <= m < 11 else 8 if m >= 11 else 0)}, ["threads"]),
            ("four kept", {"threads": lambda m: 55 + (4 if m >= 12 else 0)}, ["threads"]),
            ("three kept", {"threads": lambda m: 55 + (3 if m >= 12 else 0)}, []),
            # A descriptor a minute kept through the rest alone, nothing in the driving.
            ("descriptors climbing in the rest", {"fds": lambda m: 36 + max(0, int(m) - 20)}, ["fds"]),
        ]
        for what, fields, failed in cases:
            with self.subTest(what):
                self.assertEqual(self.judge(**fields), failed)

    def test_a_short_runs_late_peak_leaves_the_warm_up_step_judged(self):
        # 15 minutes, driving to minute 10, the first peak of bridges in its last sample
        # (seed 498137384 peaked at minute 9.3, its samples ending before minute 15).
        def peak(m):
            return 55 + (22 if abs(m - 10) < 0.05 else 0)

        def kept(kb_h):  # memory the driving keeps from minute 5 to 10, flat through the rest
            return lambda m: 250 * 1024 + min(max(m - 5, 0), 5) * kb_h / 60
        self.assertEqual(self.judge(minutes=15, anon_kb=kept(32 * 1024), threads=peak), ["anon_kb"])
        self.assertEqual(self.judge(minutes=15, anon_kb=kept(2 * 1024), threads=peak), [])

    def test_under_the_sanitizer_anonymous_memory_is_printed_not_judged(self):
        climb = {"anon_kb": lambda m: 250 * 1024 + 2048 * m, "threads": lambda m: 40 + int(m / 2)}
        self.assertEqual(self.judge(sanitized=True, **climb), ["threads"])
        self.assertEqual(self.judge(sanitized=False, **climb), ["anon_kb", "threads"])

    def test_short_runs_have_no_growth_rule(self):
        self.assertEqual(self.judge(minutes=3, anon_kb=lambda m: 1000 + 10000 * m), [])


class Rest(unittest.TestCase):
    def test_rates_count_over_the_whole_rest_phase(self):
        # Settings every 5 minutes, a token once, over a 10-minute rest from minute 50.
        rows = []
        for i in range(61):
            t = 3000.0 + i * 10
            rows.append({"t": t, "routes": {"settings": 10 + (i // 30), "push_events": 50 + i // 6, "mqtt_token": 3}})
        table = soak.rest_table(rows, 3000.0, 3600.0)
        self.assertEqual(table["minutes"], 10.0)
        self.assertEqual(table["requests"], {"push_events": 10, "settings": 2})
        self.assertEqual(table["per_hour"], {"push_events": 60.0, "settings": 12.0})


class RestLines(unittest.TestCase):
    """Each host's lines a minute through the rest, by their stamps, within its budget."""

    def judged(self, name, rates, rest_s=600.0):
        """The rest's failures for a host that wrote rates[i] lines in the i-th minute from two
        minutes before a rest of `rest_s` seconds (the first host's form, or the second host's
        events), and its figures."""
        h = host_of(self, name=name)
        begin = soak.now() - rest_s - 120.0
        start = begin - 120.0
        rows = []
        for minute, n in enumerate(rates):
            for i in range(n):
                at = start + minute * 60.0 + i * 60.0 / n
                if name == "durer":
                    rows.append(soak.wall(at) + " - talvenor_durer.event_processor - INFO - EVENT: Received BLE "
                                "advertisement summary for 1 device(s) from bridge D0C0FFEE0B01")
                else:
                    w = at + soak.wall_offset()
                    rows.append(json.dumps({"event": "badge_via_bridge_detected", "level": "info", "timestamp":
                                            time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(w)) +
                                            f".{int(w % 1 * 1e6):06d}Z"}))
        with open(h.logs.path, "w") as f:
            f.write("\n".join(rows) + "\n")
        h.logs.read()
        failures, _ = soak.judge(h, 3, 1000.0, 0.0, (begin, begin + rest_s))
        return [f for f in failures if "rest's busiest minute" in f], h.rest_lines

    def test_a_flood_in_any_minute_of_the_rest_fails_and_the_driving_and_the_stop_do_not_count(self):
        cases = [  # (host, lines in each minute from two before the rest, rest seconds, failed)
            ("durer", [300] * 14, 600.0, False),                         # the first host's bridge at rest
            ("durer", [300] * 6 + [1500] + [300] * 7, 600.0, True),      # one minute's flood
            ("durer", [5000, 5000] + [300] * 10 + [5000, 5000], 600.0, False),  # the driving's, the stop's
            ("durer_v2", [150] * 14, 600.0, False),
            ("durer_v2", [500] * 14, 600.0, True),                       # within the first host's budget
            ("durer", [1800] * 5, 30.0, False),                          # a short rest counts whole
            ("durer", [2200] * 5, 30.0, True),
            ("durer_v2", [900] * 5, 30.0, True),
        ]
        for name, rates, rest_s, failed in cases:
            with self.subTest(name=name, rates=rates, rest_s=rest_s):
                failures, _ = self.judged(name, rates, rest_s)
                self.assertEqual(bool(failures), failed, failures)
        failures, figures = self.judged("durer", [300] * 6 + [1500] + [300] * 7)
        self.assertEqual(figures["budget"], 1000)
        self.assertAlmostEqual(figures["minutes"], 10.0, delta=0.02)
        self.assertGreater(figures["busiest_minute"], 1400)
        self.assertAlmostEqual(figures["per_minute"], 420.0, delta=3)
        self.assertIn("over its budget of 1000", failures[0])


class Driving(unittest.TestCase):
    def test_every_run_takes_its_owed_steps_first_then_the_dice(self):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer", "program", out.name, out.name, "scenario", 1)
        taken = []
        h.owed = [("plug bridge1", lambda: (taken.append("bridge1"), h.count("plug bridge1"))),
                  ("logon connect", lambda: (taken.append("connect"), h.count("logon connect")))]
        for _ in range(4):
            soak.drive(h, [], [lambda: taken.append("dice")] * 10, [0])
        self.assertEqual(taken[:2], ["bridge1", "connect"])
        self.assertNotIn("bridge1", taken[2:])
        self.assertNotIn("connect", taken[2:])

    def test_a_device_plugged_to_keep_is_never_pulled(self):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer_v2", "program", out.name, out.name, "scenario", 1)
        clock = [100.0]
        real_now = soak.now
        soak.now = lambda: clock[0]
        pulled = []
        h.control = lambda request: pulled.append(request["serial"]) if request["cmd"] == "unplug" else {"device": {}}
        try:
            soak.step_device(h, ["bridge2"], keep=True)
            kept = h.caused[0][1]
            for _ in range(40):
                clock[0] += soak.DEVICE_GAP_S + 1
                soak.step_device(h, ["key_storage"])
        finally:
            soak.now = real_now
        self.assertEqual(h.actions.get("plug bridge2 kept"), 1)
        self.assertNotIn(kept, h.plugged)
        self.assertTrue(pulled)
        self.assertNotIn(kept, pulled)

    def test_a_port_taken_before_the_peer_binds_it_is_told_from_ours_and_tried_again(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            self.assertEqual(soak.wait_for_listener(port, os.getpid(), 0.5), "ours")
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
            self.addCleanup(child.wait)
            self.addCleanup(child.kill)
            self.assertEqual(soak.wait_for_listener(port, child.pid, 0.5), "other")
        self.assertIsNone(soak.wait_for_listener(port, os.getpid(), 0.3))

        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer", "program", out.name, out.name, "scenario", 1)
        tries, stops = [], []

        def start_once(env):
            tries.append(env)
            if len(tries) < 3:
                raise soak.PortTaken("taken")
            return "started"
        h.start_once = start_once
        h.stop = lambda: stops.append(1)
        self.assertEqual(h.start({}), "started")
        self.assertEqual((len(tries), len(stops)), (3, 2))
        h.start_once = lambda env: (_ for _ in ()).throw(soak.PortTaken("taken"))
        with self.assertRaises(RuntimeError):
            h.start({})

    def test_a_start_that_gave_way_leaves_nothing_it_heard(self):
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        h = soak.Host("durer", "program", out.name, out.name, "scenario", 1)

        class Reader:
            def __init__(self, lines):
                self.stdout = [f"{TOPIC} {line}\n".encode() for line in lines]
        old, new = Reader([record("KS9001", "connected", "first-start")]), Reader([record("KS9001", "connected", "b")])
        h.broker_reader = new
        h.read_broker(old)  # the reader of the start that gave way, still draining
        h.read_broker(new)
        self.assertEqual([payload for _t, _topic, payload in h.broker_lines], [record("KS9001", "connected", "b")])
        # A start begins with nothing heard: the first start's records, console events and holds go.
        h.broker_lines, h.http_events, h.quiet, h.events_next = [(1.0, TOPIC, "x")], [(1.0, "y")], [(1.0, 2.0)], 7
        with mock.patch.object(soak.shutil, "rmtree", side_effect=RuntimeError("stop here")):
            with self.assertRaises(RuntimeError):
                h.start_once({})
        self.assertEqual((h.broker_lines, h.http_events, h.quiet, h.events_next), ([], [], [], 0))


STAMP = "2027-01-02 08:00:00,000"
GONE = STAMP + " - talvenor.mgmt_hid - ERROR - mgmt-hid reader: device gone (read {}: No such device); stopping. " \
               "Caller must rebuild MgmtHidClient from a fresh hid_device to resume."
PROBE = STAMP + " - talvenor_durer.bridge_service - WARNING - BLE ADV [{}]: BRIDGE_CONN_INFO path-rotation failure " \
                "(OsError: cannot open {}: No such file or directory); propagating to recovery"
COUNTED = STAMP + " - talvenor_durer.bridge_service - WARNING - BLE ADV [{}]: Device disconnection detected " \
                  "(error #1): read {}: No such device"


class PullCaused(unittest.TestCase):
    """A pull excuses the lines it is known to cause, each kind within its count per pull,
    never a CRITICAL line or a crash, and a badge's range-out excuses nothing."""

    def judged(self, lines):
        """The log's ERROR and WARNING failures for these (time read, line) lines after a
        bridge pulled at 100 s, a key-storage device plugged and Ada taken out of range."""
        h = host_of(self)
        h.caused = [(100.0, "D0C0FFEE1001", "unplug bridge2"), (100.0, "KS0002", "plug key_storage"),
                    (100.0, "BG0001", "unplug badge out of range")]
        h.paths = {"D0C0FFEE1001": ["/dev/hidraw1"], "KS0002": ["/dev/hidraw7"]}
        for t, line in lines:
            level = soak.LogCounter.level(line)
            (h.logs.warning_lines if level == "WARNING" else h.logs.errors).append((t, line))
        failures, _ = soak.judge(h, 3, 1000.0, 0.0)
        return h, [f for f in failures if "ERROR lines" in f or "WARNING" in f]

    def test_a_line_is_excused_only_when_it_names_the_pulled_device_within_the_window(self):
        cases = [  # (read at, line, excused)
            (110.0, GONE.format("/dev/hidraw1"), True),
            (110.0, COUNTED.format("D0C0FFEE1001", "/dev/hidraw1"), True),
            (110.0, GONE.format("/dev/hidraw12"), False),                   # another node
            (110.0, STAMP + " - talvenor.mgmt_hid - ERROR - debug HID device closed", False),  # names no device
            (110.0, GONE.format("/dev/hidraw7"), False),                    # plugged, not pulled
            (140.0, GONE.format("/dev/hidraw1"), False),                    # past the window
            (130.5, GONE.format("/dev/hidraw1"), False),                    # timed as written: no second more
            (99.0, GONE.format("/dev/hidraw1"), False),                     # before the pull
            # Naming the pulled device is not enough: a kind the pull is not known to cause.
            (110.0, STAMP + " - talvenor_durer.bridge_service - WARNING - bridge D0C0FFEE1001 settings read failed",
             False),
            (105.0, STAMP + " - talvenor_durer.service - CRITICAL - BLE ADV [D0C0FFEE1001] monitor crashed with "
                            "unhandled exception: read /dev/hidraw1: No such device", False),
            (105.0, STAMP + " - talvenor_durer.service - ERROR - BLE ADV [D0C0FFEE1001]: Device disconnection "
                            "detected (error #1): read /dev/hidraw1: No such device", False),  # a WARNING's kind
            (110.0, COUNTED.format("BG0001", "/dev/hidraw3"), False),       # a range-out is no pull
            (101.0, STAMP + " - talvenor_durer.bridge_service - ERROR - Failed to apply settings to D0C0FFEE1001",
             True),
            (101.0, STAMP + " - talvenor_durer.bridge_service - ERROR - Failed to apply settings to D0C0FFEE1002",
             False),                                                         # another bridge
            # The advertisement monitor's one recovery on the gone node, each step failing.
            (102.0, STAMP + " - talvenor_durer.bridge_service - WARNING - BLE ADV [D0C0FFEE1001]: Ring reset "
                            "failed: read /dev/hidraw1: No such device", True),
            (102.0, STAMP + " - talvenor_durer.bridge_service - WARNING - BLE ADV [D0C0FFEE1001]: 2 consecutive "
                            "errors detected. Attempting connection recovery...", True),
            (102.0, STAMP + " - talvenor_durer.bridge_service - ERROR - BLE ADV [D0C0FFEE1001]: No HID devices "
                            "available for reconnection", True),
            (102.0, STAMP + " - talvenor_durer.bridge_service - ERROR - BLE ADV [D0C0FFEE1001]: Connection "
                            "recovery failed. Will retry in 2.0s", True),
            (102.0, STAMP + " - talvenor_durer.bridge_service - ERROR - BLE ADV [D0C0FFEE1002]: No HID devices "
                            "available for reconnection", False),                # a bridge still plugged
        ]
        for t, line, excused in cases:
            with self.subTest(line=line[24:120], t=t):
                _, failures = self.judged([(t, line)])
                self.assertEqual(not failures, excused, failures)

    def test_each_kind_is_excused_within_its_count_per_pull_and_the_report_names_them(self):
        node, bridge = "/dev/hidraw1", "D0C0FFEE1001"
        ok = [(101.0, GONE.format(node))] + [(102.0 + i, PROBE.format(bridge, node)) for i in range(5)] + \
             [(103.0, COUNTED.format(bridge, node))] * 2
        h, failures = self.judged(ok)
        self.assertEqual(failures, [])
        self.assertEqual({k: (v["count"], v["allowed"]) for k, v in h.pull_table.items() if v["count"]},
                         {"management node gone": (1, 1), "connection probe on the gone path": (5, 5),
                          "disconnection counted": (2, 2)})
        self.assertEqual(h.pull_table["subscription read on the closed client"]["allowed"], 3)
        self.assertEqual(len(h.excused), 8)
        cases = [  # (lines, the failure's start)
            ([(101.0, GONE.format(node))] * 2, "1 ERROR lines the driver did not cause"),
            ([(101.0 + i * 0.02, COUNTED.format(bridge, node)) for i in range(1500)],
             "1498 WARNING lines of no budgeted kind"),
            ([(102.0, STAMP + " - talvenor_durer.bridge_service - ERROR - BLE ADV [D0C0FFEE1001]: All connection "
                              "recovery attempts failed")] * 4, "1 ERROR lines the driver did not cause"),
        ]
        for lines, said in cases:
            with self.subTest(said=said):
                h, failures = self.judged(lines)
                self.assertEqual(len(failures), 1, failures)
                self.assertTrue(failures[0].startswith(said), failures)

    def test_each_pull_has_its_own_count(self):
        h = host_of(self)
        h.caused = [(100.0, "D0C0FFEE1001", "unplug bridge2"), (200.0, "D0C0FFEE1002", "unplug bridge2")]
        h.paths = {"D0C0FFEE1001": ["/dev/hidraw1"], "D0C0FFEE1002": ["/dev/hidraw2"]}
        h.logs.errors = [(101.0, GONE.format("/dev/hidraw1")), (201.0, GONE.format("/dev/hidraw2")),
                         (202.0, GONE.format("/dev/hidraw1"))]  # the first pull's node, long after it
        failures = [f for f in soak.judge(h, 3, 1000.0, 0.0)[0] if "ERROR lines" in f]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("/dev/hidraw1", failures[0])
        self.assertEqual((h.pull_table["management node gone"]["count"], h.pull_table["management node gone"]["allowed"]),
                         (2, 2))


# Lines a bridge's pull caused, as runs wrote them.
NAMED = STAMP + " - talvenor_durer.bridge_service - WARNING - set_computer_name failed on DebugConnection({0}): read " \
                "{0}: No such device (continuing \u2014 bridge already knows the name)"
INFO_KEPT = STAMP + " - talvenor_durer.bridge_service - WARNING - get_info() returned None for DebugConnection({}) - " \
                    "keeping its known record (Unknown) for this step"
VIA_STATE = STAMP + " - durer_v2.core.device_manager - WARNING - event='badge_via_bridge_state' bridge_serial='{}' " \
                    "prev={} service='device_manager' state='{}'"


class PullTimes(unittest.TestCase):
    """A bridge's refresh and its badges' listing on the gone node are its pull's kinds, and a
    line is timed by its own stamp, not by when the judge read it."""

    def host(self):
        h = host_of(self)
        h.paths = {"D0C0FFEE2001": ["/dev/hidraw3"], "D0C0FFEE1001": ["/dev/hidraw1"]}
        return h

    def test_a_bridges_refresh_and_listing_on_the_gone_node_are_its_pulls_kinds(self):
        cases = [  # (lines, each (seconds after the pulls, line), the ERROR/WARNING failures)
            ([(0.2, NAMED.format("/dev/hidraw3")), (0.2, INFO_KEPT.format("/dev/hidraw3")),
              (0.4, VIA_STATE.format("D0C0FFEE2001", "None", "v1_read_failed")),
              (0.3, INFO_KEPT.format("/dev/hidraw1")),
              (0.1, VIA_STATE.format("D0C0FFEE1001", "'ok'", "list_routes_error"))], False),
            ([(0.2, NAMED.format("/dev/hidraw1"))], True),         # a version 2 bridge is never named so
            ([(0.1, VIA_STATE.format("D0C0FFEE2001", "'ok_idle'", "list_routes_error"))], True),  # no routes on v1
            ([(0.4, VIA_STATE.format("D0C0FFEE2002", "'ok_idle'", "v1_read_failed"))], True),    # still plugged
            ([(0.2, INFO_KEPT.format("/dev/hidraw3"))] * 2, True),  # once per pull
            ([(29.9, NAMED.format("/dev/hidraw3"))], False),
            ([(30.5, NAMED.format("/dev/hidraw3"))], True),        # past the window: no second more
        ]
        for lines, failed in cases:
            with self.subTest(lines=[line[60:130] for _t, line in lines]):
                h = self.host()
                h.caused = [(100.0, "D0C0FFEE2001", "unplug bridge1"), (100.0, "D0C0FFEE1001", "unplug bridge2")]
                h.logs.warning_lines = [(100.0 + dt, line) for dt, line in lines]
                failures = [f for f in soak.judge(h, 3, 1000.0, 0.0)[0] if "WARNING" in f]
                self.assertEqual(bool(failures), failed, failures)

    def test_lines_are_timed_by_their_own_stamps_on_one_offset(self):
        # A zone off the hour and off UTC: a local stamp read as UTC, or a UTC stamp as local,
        # lands hours away.
        old_tz = os.environ.get("TZ")
        os.environ["TZ"] = "Asia/Kathmandu"
        time.tzset()

        def restore():
            if old_tz is None:
                os.environ.pop("TZ", None)
            else:
                os.environ["TZ"] = old_tz
            time.tzset()
        self.addCleanup(restore)
        h = host_of(self)
        base = soak.now() - 100.0
        at = base + 20.25 + soak.wall_offset()
        utc = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + f".{int(at % 1 * 1e6):06d}Z"
        with open(h.logs.path, "w") as f:
            f.write("\n".join([
                soak.wall(base + 10.0) + " - talvenor_durer.bridge_service - WARNING - first host, local time",
                json.dumps({"event": "second host, UTC", "level": "warning", "timestamp": utc}),
                "[PIPE] ERROR WriteFile failed for pipe 7: (232, 'WriteFile', 'Broken pipe')",   # no stamp
                soak.wall(base + 30.0) + " - talvenor.mgmt_hid - ERROR - mgmt-hid reader: device gone",
            ]) + "\n")
        before = soak.now()
        h.logs.read()
        after = soak.now()
        got = [round(t - base, 2) for t, _line in h.logs.warning_lines + h.logs.errors]
        self.assertEqual(got, [10.0, 20.25, 30.0])
        (t, _line), = h.logs.pipe_lines
        self.assertTrue(before <= t <= after, (before, t, after))
        self.assertEqual(sum(h.logs.per_second.values()), 4)
        self.assertEqual(h.logs.per_second.get(int((base + 10.0) // 1)), 1)

    def test_a_line_written_within_the_window_is_excused_however_late_it_is_read(self):
        h = self.host()
        # Read long after (a judge behind its agent), in the pull's millisecond, 0.7 ms into it:
        # its stamp, cut to the millisecond, reads as a moment before the pull.
        pulled = soak.now() - 100.0
        pulled += 0.0007 - (pulled + soak.wall_offset()) % 0.001
        h.caused = [(pulled, "D0C0FFEE2001", "unplug bridge1"), (pulled, "D0C0FFEE1001", "unplug bridge2")]
        with open(h.logs.path, "w") as f:
            f.write(soak.wall(pulled + 0.2) + NAMED.format("/dev/hidraw3")[len(STAMP):] + "\n" +
                    soak.wall(pulled) + GONE.format("/dev/hidraw1")[len(STAMP):] + "\n")
        h.logs.read()
        self.assertLess(h.logs.errors[0][0], pulled)
        failures = [f for f in soak.judge(h, 3, 1000.0, 0.0)[0] if "WARNING" in f or "ERROR" in f]
        self.assertEqual(failures, [])
        self.assertEqual(h.pull_table["computer name on the gone node"]["count"], 1)
        self.assertEqual(h.pull_table["management node gone"]["count"], 1)

    def test_a_pull_is_timed_when_the_driver_asks_for_it(self):
        # The agent meets the gone node before the machine's answer reaches the driver.
        h = self.host()
        asked = []
        h.control = lambda request: asked.append(soak.now()) or time.sleep(0.05) or {"ok": True}
        h.plugged = {"D0C0FFEE2001": "bridge1"}
        soak.pull(h, "D0C0FFEE2001")
        (t, serial, what), = h.caused
        self.assertEqual((serial, what), ("D0C0FFEE2001", "unplug bridge1"))
        self.assertLessEqual(t, asked[0])


class PipeErrors(unittest.TestCase):
    """The reader pipe's trace-form ERROR lines are judged by their kinds: each update's
    failed smart-card listings, three tries and a give-up per device, and nothing else."""

    UPDATE = "[PIPE] Received device update - {} devices, 0 clients connected"
    TRY = "[PIPE] ERROR: Exception finding smartcard reader name for device {} on attempt {}: listing smart-card " \
          "readers failed: {}"

    def listing(self, device, code="0x8010001D"):
        return [self.TRY.format(device, k, code) for k in (1, 2, 3)] + \
            [f"[PIPE] ERROR: Failed to get smartcard readers after 3 attempts for device {device}"]

    def judged(self, lines, changes=2):
        h = host_of(self)
        h.caused = [(10.0, "BG0001", "plug resident badge"), (10.0, "C0FFEE000001", "plug resident badge"),
                    (20.0, "KS0002", "plug key_storage")][:changes]
        with open(h.logs.path, "w") as f:
            f.write("\n".join(["[PIPE] Attempting to get smartcard readers for device BG0001 (attempt 1/3)"] + lines)
                    + "\n")
        h.logs.read()
        failures, _ = soak.judge(h, 3, 1000.0, 0.0)
        return h, [f for f in failures if "[PIPE]" in f or "reader updates" in f]

    def test_each_updates_listings_pass_and_any_other_pipe_error_fails(self):
        both_badges = [self.UPDATE.format(2)] + self.listing("BG0001") + self.listing("C0FFEE000001")
        cases = [  # (lines, changes caused, failed)
            (both_badges, 2, False),
            (both_badges + [self.UPDATE.format(1)] + self.listing("BG0001"), 2, False),
            # The pipe's own failures as a run wrote them (a client that left before its greeting,
            # an account at its share); its word at each change with no client is none.
            (both_badges + ["[PIPE] ERROR WriteFile failed for pipe 7: (232, 'WriteFile', 'Broken pipe')"], 2, True),
            (both_badges + ["[PIPE] ERROR Failed to send HELLO to pipe 3: (232, 'WriteFile', 'Broken pipe')"], 2, True),
            (both_badges + ["[PIPE] WARNING Client limit of 16 per account reached by uid 0: refused 1 connection(s)"],
             2, True),
            (both_badges + ["[PIPE] WARNING No clients connected - message not sent"], 2, False),
            ([self.UPDATE.format(2)] + self.listing("BG0001") * 2, 2, True),         # told twice in one update
            (self.listing("BG0001"), 2, True),                                       # no update before it
            ([self.UPDATE.format(1)] + self.listing("BG0001") + self.listing("C0FFEE000001"), 2, True),
            ([self.UPDATE.format(1)] + self.listing("BG0001", code="0x80100017"), 2, True),  # another failure
            (both_badges + [self.UPDATE.format(1)] + self.listing("BG0001"), 1, True),  # more updates than changes
        ]
        for lines, changes, failed in cases:
            with self.subTest(lines=[line[7:70] for line in lines][-2:], changes=changes):
                _, failures = self.judged(lines, changes)
                self.assertEqual(bool(failures), failed, failures)
        h, _ = self.judged(both_badges)
        self.assertEqual({k: (v["count"], v["allowed"]) for k, v in h.pipe_table.items()},
                         {"smart-card listing failed": (6, 6), "smart-card listing given up": (2, 2),
                          "unbudgeted": (0, 0)})
        self.assertEqual((h.logs.counts["pipe_error"], h.logs.counts["trace_warning_or_error"]), (8, 0))


def text_of(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class StopLines(unittest.TestCase):
    def test_lines_the_stop_writes_are_judged_with_the_rest(self):
        # An agent that writes a line at its stop, then ends with 0; ready once its handler is set.
        script = ("import signal, sys, time\n"
                  "log = open(sys.argv[1], 'a', buffering=1)\n"
                  "def stop(*_):\n"
                  "    log.write(sys.argv[2] + '\\n')\n"
                  "    sys.exit(0)\n"
                  "signal.signal(signal.SIGTERM, stop)\n"
                  "log.write('ready\\n')\n"
                  "time.sleep(60)\n")
        cases = [  # (the line the stop writes, failed)
            (STAMP + " - talvenor_durer.service - INFO - Service stopped", False),
            (STAMP + " - talvenor_durer.service - WARNING - worker still running at shutdown", True),
            (STAMP + " - talvenor_durer.service - ERROR - event store not closed", True),
        ]
        for line, failed in cases:
            with self.subTest(line=line[24:]):
                h = host_of(self)
                h.agent = subprocess.Popen([sys.executable, "-c", script, h.logs.path, line])
                self.addCleanup(h.agent.kill)
                end = time.monotonic() + 20
                while time.monotonic() < end and "ready" not in text_of(h.logs.path):
                    time.sleep(0.05)
                h.logs.read()
                failures, _ = soak.judge(h, 3, 1000.0, 0.0)
                logged = [f for f in failures if "ERROR lines" in f or "WARNING" in f]
                self.assertEqual(bool(logged), failed, failures)
                self.assertEqual(h.exit_status, 0)


if __name__ == "__main__":
    unittest.main()
