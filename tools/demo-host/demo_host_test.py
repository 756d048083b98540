#!/usr/bin/env python3
"""The demo host run as the README runs it, against the device simulator program:
its exit status, the lines it prints per stream and for the group, and the files it
saves (PNG images at the pane and surface sizes, decoded with ffmpeg, and the
diagnostics file); the same against a device it cannot reach, where the exit status
says what failed; and its options.

Usage: demo_host_test.py <mono> <TarvoDemoHost.exe>
The simulator makes its media with the ffmpeg CLI: without ffmpeg the test fails
when CI=true and is skipped loudly (status 77) otherwise."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

MONO, PROGRAM = sys.argv[1], sys.argv[2]
CAMERAS = [f"camera-{n}" for n in range(1, 5)]
PANE_SIZE = (320, 240)
SURFACE_SIZE = (640, 480)
RUN_DEADLINE_S = 150
OPTION_DEADLINE_S = 30


def run_demo(*arguments, deadline=RUN_DEADLINE_S):
    return subprocess.run([MONO, PROGRAM, *arguments], capture_output=True, text=True,
                          timeout=deadline)


def decode_rgb(path):
    """(width, height, bytes of packed RGB) of an image file, through ffmpeg."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "json", path],
        capture_output=True, text=True, check=True)
    stream = json.loads(probe.stdout)["streams"][0]
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True).stdout
    return stream["width"], stream["height"], raw


def crop(raw, width, left, top, crop_width, crop_height):
    rows = []
    for y in range(top, top + crop_height):
        start = (y * width + left) * 3
        rows.append(raw[start:start + crop_width * 3])
    return b"".join(rows)


def mean_difference(first, second):
    return sum(abs(a - b) for a, b in zip(first, second)) / len(first)


FRAME_MS = 40


def pane_times_ms(line):
    """The panes' picture times of a group line ("panes at 22:13:22.040 ..."), in ms."""
    times = re.search(r"panes at ([0-9:. ]+?)(,|$)", line).group(1).split()
    return [round(((int(h) * 60 + int(m)) * 60 + float(sec)) * 1000)
            for h, m, sec in (t.split(":") for t in times)]


class DemoRun(unittest.TestCase):
    """One short run into a temporary folder; each test looks at one part of it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tarvo-demo-")
        cls.result = run_demo("--output", cls.folder, "--seconds", "2")
        cls.lines = cls.result.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def report(self):
        return "\n--- stdout\n" + self.result.stdout + "--- stderr\n" + self.result.stderr[-4000:]

    def test_exits_zero_with_a_summary_that_says_so(self):
        self.assertEqual(self.result.returncode, 0, self.report())
        self.assertEqual(self.lines[-1], "summary: every camera played live and recorded, exit 0",
                         self.report())

    def test_every_camera_showed_pictures_live_with_a_latency_and_recorded_without(self):
        for phase, latency in (("live", r"latency [0-9]+ ms \(max [0-9]+\)"),
                               ("recorded", r"latency -")):
            for camera in CAMERAS:
                with self.subTest(phase=phase, camera=camera):
                    pattern = re.compile(
                        rf"^{phase} {camera}  shown ([0-9]+)  status \w+ \([\w >]+\)  "
                        rf"error NoError  {latency}  320x240  [0-9.]+ fps$")
                    matches = [pattern.match(line) for line in self.lines]
                    found = [match for match in matches if match]
                    self.assertEqual(len(found), 1, self.report())
                    self.assertGreater(int(found[0].group(1)), 0, self.report())

    def test_the_group_starts_pauses_and_steps_every_pane_forwards(self):
        expected = [
            r"^group: start from 2023-11-14 22:13:21\.000Z succeeded, state Started$",
            r"^group: paused at \S+ \S+, panes at ",
            # A single step shows exactly one new picture in every pane.
            r"^group: step 1 forwards succeeded, playback time \S+ \S+, panes moved 4 of 4, "
            r"panes at [0-9:. ]+, pictures shown 1 1 1 1$",
            r"^group: step 2 forwards succeeded, playback time \S+ \S+, panes moved 4 of 4, "
            r"panes at [0-9:. ]+, pictures shown 1 1 1 1$",
            r"^group states: Seeking > Started( > Seeking > Started)*$",
        ]
        group_lines = [line for line in self.lines if line.startswith("group")]
        self.assertEqual(len(group_lines), len(expected), self.report())
        for line, pattern in zip(group_lines, expected):
            self.assertRegex(line, pattern, self.report())
        # Each step moves every pane to the next picture in display order: the
        # cameras' pictures are FRAME_MS apart, also across reordered B-frames.
        positions = [pane_times_ms(line) for line in group_lines[1:4]]
        for before, after in zip(positions, positions[1:]):
            self.assertEqual(after, [t + FRAME_MS for t in before], self.report())

    def test_saved_images_decode_at_their_sizes_and_the_surface_shows_each_pane(self):
        surface_width, surface_height, surface = decode_rgb(
            os.path.join(self.folder, "surface.png"))
        self.assertEqual((surface_width, surface_height), SURFACE_SIZE)
        for index, camera in enumerate(CAMERAS):
            with self.subTest(camera=camera):
                width, height, still = decode_rgb(os.path.join(self.folder, camera + ".png"))
                self.assertEqual((width, height), PANE_SIZE)
                self.assertGreater(sum(1 for value in still if value > 16), len(still) / 4,
                                   "the still shows a picture, not black")
                # Paused after the last step, the pane's quadrant of the render
                # target shows the same picture as its still image.
                quadrant = crop(surface, surface_width, index % 2 * width, index // 2 * height,
                                width, height)
                self.assertLess(mean_difference(still, quadrant), 8.0)

    def test_diagnostics_file_holds_the_paused_group_of_four_streams(self):
        with open(os.path.join(self.folder, "diagnostics.json")) as file:
            diagnostics = json.load(file)
        players = [player for player in diagnostics["multiPlayers"] if player]
        self.assertEqual(len(players), 1, "the live group is gone, the recorded one remains")
        self.assertEqual(len(players[0]["streams"]), len(CAMERAS))
        self.assertFalse(players[0]["live"])
        self.assertTrue(players[0]["clockPaused"])


def closed_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class DemoAgainstAnUnreachableDevice(unittest.TestCase):
    """The simulator as the demo starts it, but with its web side named at a closed
    port: no camera can connect, and the demo still does and saves the rest."""

    def test_exit_status_says_live_and_recorded_failed_and_the_rest_is_still_saved(self):
        simulator = os.path.join(os.path.dirname(PROGRAM), "..", "tools", "tarvo_device_simulator")
        with tempfile.TemporaryDirectory() as folder:
            wrapper = os.path.join(folder, "unreachable-simulator")
            with open(wrapper, "w") as script:
                script.write(f'#!/bin/sh\n"{simulator}" "$@" | '
                             f'sed -u "s/^web on port .*/web on port {closed_loopback_port()}/"\n')
            os.chmod(wrapper, 0o755)
            result = run_demo("--output", folder, "--seconds", "1", "--simulator", wrapper)
            report = result.stdout + result.stderr
            self.assertEqual(result.returncode, 3, report)
            lines = result.stdout.splitlines()
            for camera in CAMERAS:
                self.assertIn(f"live {camera}  shown 0  status Error (Starting > Error)  "
                              "error ConnectFailed  latency -  no size", report)
            self.assertIn("group: start from 2023-11-14 22:13:21.000Z failed, state Error", lines)
            self.assertRegex(lines[-1], r"^summary: camera-1 showed nothing live; .*"
                             r"the recorded start failed; .*, exit 3$")
            width, height, pixels = decode_rgb(os.path.join(folder, "surface.png"))
            self.assertEqual((width, height), SURFACE_SIZE)
            self.assertEqual(max(pixels), 0, "nothing was drawn")
            self.assertTrue(os.path.exists(os.path.join(folder, "diagnostics.json")))


class DemoOptions(unittest.TestCase):
    def test_bad_options_are_refused_with_a_message_and_status_64(self):
        cases = [
            (["--seconds", "0"], "--seconds wants a number from 1 to 600"),
            (["--seconds", "five"], "--seconds wants a number"),
            (["--output"], "--output wants a value"),
            (["--frobnicate"], "unknown option \"--frobnicate\""),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run_demo(*arguments, deadline=OPTION_DEADLINE_S)
                self.assertEqual(result.returncode, 64, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("usage:", result.stderr)

    def test_a_simulator_that_is_missing_or_does_not_start_ends_the_run_with_status_4(self):
        cases = [
            (None, r"no device simulator at .*/none"),
            ("#!/bin/sh\necho cannot make its media\nexit 3\n",
             r"the device simulator did not start \(it ended with status 3\): "
             r"cannot make its media"),
        ]
        for script, reason in cases:
            with self.subTest(reason=reason), tempfile.TemporaryDirectory() as folder:
                simulator = os.path.join(folder, "none")
                if script is not None:
                    simulator = os.path.join(folder, "failing-simulator")
                    with open(simulator, "w") as file:
                        file.write(script)
                    os.chmod(simulator, 0o755)
                result = run_demo("--output", folder, "--simulator", simulator,
                                  deadline=OPTION_DEADLINE_S)
                self.assertEqual(result.returncode, 4, result.stdout + result.stderr)
                self.assertRegex(result.stdout.splitlines()[-1],
                                 rf"^summary: the demo stopped: {reason}.*, exit 4$")


def main():
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        missing = "the demo's simulator and this test need the ffmpeg and ffprobe CLIs"
        if os.environ.get("CI") == "true":
            print("FAILED: " + missing)
            return 1
        print("SKIPPED LOUDLY: " + missing)
        return 77
    program = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
