#!/usr/bin/env python3
"""The soak's judge of device events: a delay counts only the seconds the agent
was free to scan, so a logon connect's hold neither hides a slow event nor
fails a held one, and the driver pulls a device only once the agent could have
seen it."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402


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
        h.http_events = [(117.0, '{"serial": "KS0001"}'), (121.0, '{"serial": "KS0002"}'),
                         (136.0, '{"serial": "KS0003"}')]
        late, missing, delays = soak.match_events(h)
        self.assertEqual(late, ["plug key_storage KS0003 after 6.0 s"])
        self.assertEqual(missing, ["unplug key_storage KS0004"])
        self.assertEqual([round(d, 2) for d in delays], [4.0, 3.0, 6.0])
        with open(os.path.join(h.dir, "events.jsonl")) as f:
            timeline = [json.loads(line) for line in f]
        self.assertEqual([(e["serial"], e["reached"], e.get("delay_s")) for e in timeline],
                         [("KS0001", "console", 4.0), ("KS0002", "console", 3.0), ("KS0003", "console", 6.0),
                          ("KS0004", None, None)])

    def test_a_record_before_its_cause_or_already_matched_does_not_count(self):
        h = self.host()
        h.caused = [(10.0, "BGU0001", "plug usb_badge"), (20.0, "BGU0001", "unplug usb_badge")]
        h.http_events = [(5.0, "BGU0001 earlier"), (11.0, "BGU0001 connected")]
        late, missing, _ = soak.match_events(h)
        self.assertEqual((late, missing), ([], ["unplug usb_badge BGU0001"]))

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


if __name__ == "__main__":
    unittest.main()
