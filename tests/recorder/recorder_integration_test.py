#!/usr/bin/env python3
"""Drives the real quorvale-recorder as its controlling process does: JSON lines on standard
input, JSON texts read line by line from standard output, simulated input devices described by
a configuration file. Usage: recorder_integration_test.py BINARY [unittest arguments]."""

import json
import math
import os
import queue
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
QUIT_REPLY = '{"action": "stop-recording", "success": false, "file_path": "", "reason": "System requested quit"}'
USAGE = "Usage: QuorvaleRecorder { --list [--pretty] [--all] } | { --record }"

DESK_MIC = {"name": "Desk Mic", "channels": ["Left", "Right"], "sampleRate": 48000, "blockSize": 512,
            "signals": [{"type": "sine", "frequency": 440, "amplitude": 0.5},
                        {"type": "sine", "frequency": 1000, "amplitude": 0.25}]}
USB_MIC = {"name": "USB Mic \u2019s", "channels": ["Mono"], "sampleRate": 44100, "blockSize": 441,
           "signals": [{"type": "silence"}]}


def read_wav(path):
    """Returns (sample rate, channel count, frames as lists of floats per channel) of a 16-bit PCM WAV."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[0:4] == b"RIFF" and data[8:12] == b"WAVE", "not a RIFF WAVE file"
    assert struct.unpack_from("<I", data, 4)[0] + 8 == len(data), "RIFF size does not match the file"
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body, 0)
        elif chunk == b"data":
            assert len(body) == size, "data chunk is cut short"
            samples = body
        pos += 8 + size + (size & 1)
    assert fmt is not None and samples is not None
    _, channels, rate, _, _, bits = fmt
    assert bits == 16
    count = len(samples) // 2
    values = struct.unpack("<%dh" % count, samples[:count * 2])
    return rate, channels, [[v / 32768.0 for v in values[c::channels]] for c in range(channels)]


def frequency_of(signal_values, rate):
    """Frequency from the first and last rising zero crossing, interpolated between samples."""
    crossings = []
    for i in range(1, len(signal_values)):
        a, b = signal_values[i - 1], signal_values[i]
        if a < 0.0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    assert len(crossings) > 10, "no sine found"
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def peak_of(signal_values, skip):
    return max(abs(v) for v in signal_values[skip:len(signal_values) - skip])


class Recorder:
    """One recorder process with line-by-line access to its standard output."""

    def __init__(self, test, args, devices=(DESK_MIC, USB_MIC)):
        self.test = test
        self.config = os.path.join(test.tmp.name, "devices.json")
        self.write_devices(devices)
        env = dict(os.environ, QUORVALE_SIMULATED_AUDIO_DEVICES=self.config)
        self.proc = subprocess.Popen([BINARY] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=test.tmp.name)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        self.stderr_thread = threading.Thread(target=self._collect_stderr, daemon=True)
        self.stderr_thread.start()

    def write_devices(self, devices):
        scratch = self.config + ".new"
        with open(scratch, "w", encoding="utf-8") as f:
            json.dump({"devices": list(devices)}, f)
        os.replace(scratch, self.config)

    @staticmethod
    def _pump(stream, lines):
        for line in iter(stream.readline, b""):
            lines.put(line)
        lines.put(None)

    def _collect_stderr(self):
        self.stderr.append(self.proc.stderr.read())

    def stderr_text(self):
        """Everything the process wrote to standard error; only after it has ended."""
        self.stderr_thread.join(timeout=10)
        return b"".join(self.stderr).decode("utf-8", "replace")

    def send(self, command):
        text = command if isinstance(command, str) else json.dumps(command)
        self.proc.stdin.write(text.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def raw_line(self, timeout=10.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            self.test.fail("no output within %.1f s" % timeout)
        self.test.assertIsNotNone(line, "standard output ended")
        self.test.assertTrue(line.endswith(b"\n"))
        return line[:-1].decode("ascii")

    def reply(self, timeout=10.0, levels=None):
        """The next text that is not a level report; level reports go into `levels`."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.raw_line(max(0.1, deadline - time.monotonic()))
            value = json.loads(text)
            if isinstance(value, dict) and list(value.keys()) == ["levels"]:
                if levels is not None:
                    levels.append(value["levels"])
                continue
            return text

    def no_output_for(self, seconds):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        self.test.fail("unexpected output: %r" % line)

    def finish(self, timeout=10.0):
        """Closes standard input and returns the remaining output lines and the exit status."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=timeout)
        rest = []
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                return rest, status
            rest.append(line[:-1].decode("ascii"))


class RecorderTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.recorders = []

    def tearDown(self):
        for recorder in self.recorders:
            if recorder.proc.poll() is None:
                recorder.proc.kill()
                recorder.proc.wait()
            for stream in (recorder.proc.stdin, recorder.proc.stdout, recorder.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        self.tmp.cleanup()

    def start(self, args, **kwargs):
        recorder = Recorder(self, args, **kwargs)
        self.recorders.append(recorder)
        return recorder

    def path(self, name):
        return os.path.join(self.tmp.name, name)


class CommandLineTest(RecorderTestCase):
    def run_once(self, args):
        recorder = self.start(args)
        status = recorder.proc.wait(timeout=10)  # standard input stays open
        rest = []
        while True:
            line = recorder.lines.get(timeout=10)
            if line is None:
                return rest, status
            rest.append(line)

    def test_usage_and_stop_reply_without_arguments(self):
        lines, status = self.run_once([])
        self.assertEqual(status, 0)
        self.assertEqual(lines, [(USAGE + "\n").encode(), (QUIT_REPLY + "\n").encode()])

    def test_pretty_usage_reply_has_crlf_inside_and_lone_lf_at_end(self):
        lines, status = self.run_once(["--pretty"])
        self.assertEqual(status, 0)
        self.assertEqual(b"".join(lines),
                         (USAGE + "\n").encode() +
                         b'{\r\n  "action": "stop-recording",\r\n  "success": false,\r\n'
                         b'  "file_path": "",\r\n  "reason": "System requested quit"\r\n}\n')

    def test_list_prints_simulated_devices_once(self):
        for args in (["--list"], ["-l", "--record"], ["--list", "--all"]):
            lines, status = self.run_once(args)
            self.assertEqual(status, 0)
            self.assertEqual(len(lines), 1, args)
            self.assertIn(b"\\u2019", lines[0])
            devices = json.loads(lines[0])["devices"]
            simulated = [d for d in devices if d["type"] == "CoreAudio"]
            self.assertEqual(simulated, [
                {"name": "Desk Mic", "type": "CoreAudio", "channels": ["Left", "Right"]},
                {"name": "USB Mic \u2019s", "type": "CoreAudio", "channels": ["Mono"]}])
            if "--all" not in args:
                self.assertEqual(devices, simulated)

    def test_continuous_list_follows_configuration_and_ends_on_end_of_input(self):
        recorder = self.start(["--list", "--continuous"], devices=[DESK_MIC])
        first = json.loads(recorder.raw_line())
        self.assertEqual([d["name"] for d in first["devices"]], ["Desk Mic"])
        recorder.write_devices([DESK_MIC, USB_MIC])
        second = json.loads(recorder.raw_line(timeout=5))
        self.assertEqual([d["name"] for d in second["devices"]], ["Desk Mic", "USB Mic \u2019s"])
        recorder.write_devices([USB_MIC])
        third = json.loads(recorder.raw_line(timeout=5))
        self.assertEqual([d["name"] for d in third["devices"]], ["USB Mic \u2019s"])
        rest, status = recorder.finish()
        self.assertEqual((rest, status), ([], 0))


    def test_start_in_continuous_list_mode_ends_the_relisting(self):
        recorder = self.start(["--list", "--continuous", "--pretty"], devices=[DESK_MIC])
        self.assertEqual(recorder.raw_line(), "{\r")  # indented texts: CR LF inside, lone LF at the end
        while recorder.raw_line() != "  ]\r":
            pass
        self.assertEqual(recorder.raw_line(), "}")
        recorder.send({"action": "monitor", "device": "Desk Mic", "channels": [0], "interval": 5000})
        self.assertEqual([recorder.raw_line() for _ in range(4)],
                         ["{\r", '  "action": "monitor",\r', '  "success": true\r', "}"])
        recorder.write_devices([DESK_MIC, USB_MIC])
        recorder.no_output_for(0.6)  # the watcher noticed the change but no longer lists
        rest, status = recorder.finish()
        self.assertEqual(status, 0)
        self.assertEqual(rest, ["{\r", '  "action": "stop-recording",\r', '  "success": true,\r',
                                '  "file_path": "",\r', '  "reason": "System requested quit"\r', "}"])


class RecordingTest(RecorderTestCase):
    def test_start_records_both_files_with_levels_and_stop_reply(self):
        recorder = self.start(["--record"])
        main_path, low_path = self.path("takes/main.wav"), self.path("takes/low.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0, 1], "output": main_path,
                       "lowSampleRateOutput": low_path, "interval": 100})
        self.assertEqual(recorder.reply(), '{"action": "start", "success": true}')
        started = time.monotonic()
        levels = []
        while time.monotonic() - started < 2.0:
            line = recorder.raw_line()
            levels.append(json.loads(line)["levels"])
        recorder.send({"action": "stop"})
        stop = recorder.reply(levels=levels)
        elapsed = time.monotonic() - started
        self.assertEqual(json.loads(stop), {"action": "stop-recording", "success": True, "file_path": main_path,
                                            "low_samplerate_file_path": low_path,
                                            "reason": "Stop recording requested"})
        self.assertLess(stop.index('"file_path"'), stop.index('"low_samplerate_file_path"'))

        self.assertTrue(12 <= len(levels) <= 30, len(levels))
        for left, right in levels[2:]:
            self.assertAlmostEqual(left, 0.5, delta=0.01)
            self.assertAlmostEqual(right, 0.25, delta=0.01)

        rate, channels, data = read_wav(main_path)
        self.assertEqual((rate, channels), (48000, 2))
        self.assertAlmostEqual(len(data[0]) / 48000.0, elapsed, delta=0.1 * elapsed)
        self.assertAlmostEqual(frequency_of(data[0], rate), 440.0, delta=0.05)
        self.assertAlmostEqual(frequency_of(data[1], rate), 1000.0, delta=0.05)
        self.assertAlmostEqual(peak_of(data[0], 100), 0.5, delta=0.002)
        self.assertAlmostEqual(peak_of(data[1], 100), 0.25, delta=0.002)

        low_rate, low_channels, low = read_wav(low_path)
        self.assertEqual((low_rate, low_channels), (16000, 2))
        self.assertAlmostEqual(len(low[0]) * 3, len(data[0]), delta=48000 * 0.05)
        self.assertAlmostEqual(frequency_of(low[0], low_rate), 440.0, delta=0.05)
        self.assertAlmostEqual(frequency_of(low[1], low_rate), 1000.0, delta=0.05)
        self.assertAlmostEqual(peak_of(low[0], 100), 0.5, delta=0.5 * 0.03)
        self.assertAlmostEqual(peak_of(low[1], 100), 0.25, delta=0.25 * 0.03)

        rest, status = recorder.finish()
        self.assertEqual((rest, status), ([QUIT_REPLY], 0))

    def test_monitor_writes_no_file_and_second_stop_reports_nothing_active(self):
        recorder = self.start(["--record"])
        recorder.send({"action": "monitor", "device": "Desk Mic", "channels": [1], "interval": 50})
        self.assertEqual(recorder.reply(), '{"action": "monitor", "success": true}')
        report = json.loads(recorder.raw_line())
        self.assertEqual(len(report["levels"]), 1)
        recorder.send({"action": "stop"})
        self.assertEqual(recorder.reply(), '{"action": "stop-recording", "success": true, "file_path": "", '
                                           '"reason": "Stop recording requested"}')
        recorder.send({"action": "stop"})
        self.assertEqual(recorder.raw_line(), '{"action": "stop-recording", "success": false, "file_path": "", '
                                              '"reason": "Stop recording requested"}')
        recorder.no_output_for(0.3)  # no level reports after the stop
        recorder.send({"action": "quit"})
        self.assertEqual(recorder.raw_line(), QUIT_REPLY)
        self.assertEqual(recorder.proc.wait(timeout=10), 0)

    def test_channel_lists_pick_the_reported_channels(self):
        recorder = self.start(["--record"])
        cases = [([1], [0.25]), ([2147483647, -1, 1, 1, 0], [0.5, 0.25]), ([], [0.5, 0.25]), (3, [0.5, 0.25])]
        for channels, expected in cases:
            recorder.send({"action": "monitor", "device": "Desk Mic", "channels": channels, "interval": 150})
            self.assertEqual(recorder.reply(), '{"action": "monitor", "success": true}')
            levels = []
            while len(levels) < 3:
                levels.append(json.loads(recorder.raw_line())["levels"])
            self.assertEqual(len(levels[-1]), len(expected), channels)
            for level, want in zip(levels[-1], expected):
                self.assertAlmostEqual(level, want, delta=0.01)

    def test_start_without_device_opens_nothing_and_reports_empty_levels(self):
        recorder = self.start(["--record"])
        recorder.send({"action": "start", "interval": 20, "output": self.path("none.wav")})
        self.assertEqual(recorder.reply(), '{"action": "start", "success": true}')
        self.assertEqual(recorder.raw_line(), '{"levels": []}')
        recorder.send({"action": "stop"})
        self.assertEqual(recorder.reply(), '{"action": "stop-recording", "success": true, "file_path": "", '
                                           '"reason": "Stop recording requested"}')
        self.assertFalse(os.path.exists(self.path("none.wav")))

    def test_device_gone_command_and_device_changes_after_a_stop(self):
        recorder = self.start(["--record"])
        recorder.send({"action": "monitor", "device": "Desk Mic", "channels": [0], "interval": 5000})
        recorder.reply()
        recorder.send({"action": "device-gone"})
        self.assertEqual(recorder.reply(), '{"action": "stop-recording", "success": true, "file_path": "", '
                                           '"reason": "Recording device gone"}')
        # The watcher stays registered and no device is open: every change is a device loss.
        recorder.write_devices([DESK_MIC])
        self.assertEqual(recorder.reply(timeout=5), '{"action": "stop-recording", "success": false, '
                                                    '"file_path": "", "reason": "Recording device gone"}')

    def test_relative_low_rate_path_is_refused_after_main_folders_exist(self):
        recorder = self.start(["--record"])
        main_path = self.path("made/main.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0], "output": main_path,
                       "lowSampleRateOutput": "low.wav"})
        self.assertEqual(json.loads(recorder.reply()), {"action": "start", "success": False,
                                                        "reason": "Low sample rate output filename should "
                                                                  "be an absolute path"})
        self.assertTrue(os.path.isdir(self.path("made")))
        self.assertFalse(os.path.exists(main_path))

    def test_quit_during_recording_completes_the_file(self):
        recorder = self.start(["--record"])
        main_path = self.path("quit.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0], "output": main_path})
        recorder.reply()
        time.sleep(0.5)
        recorder.send('{"action": "quit", "extra": 1}')
        self.assertEqual(json.loads(recorder.reply()), {"action": "stop-recording", "success": True,
                                                        "file_path": main_path,
                                                        "reason": "System requested quit"})
        self.assertEqual(recorder.proc.wait(timeout=10), 0)
        rate, channels, data = read_wav(main_path)
        self.assertEqual((rate, channels), (48000, 1))
        self.assertGreater(len(data[0]), 48000 * 0.3)

    def test_end_of_input_during_recording_completes_the_file(self):
        recorder = self.start(["--record"])
        main_path = self.path("eof.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0, 1], "output": main_path})
        recorder.reply()
        time.sleep(0.5)
        rest, status = recorder.finish()
        self.assertEqual(status, 0)
        replies = [line for line in rest if not line.startswith('{"levels"')]
        self.assertEqual([json.loads(r) for r in replies], [{"action": "stop-recording", "success": True,
                                                            "file_path": main_path,
                                                            "reason": "System requested quit"}])
        rate, channels, data = read_wav(main_path)
        self.assertEqual((rate, channels), (48000, 2))
        self.assertAlmostEqual(frequency_of(data[1], rate), 1000.0, delta=0.1)

    def test_termination_signal_ends_program_while_reader_waits(self):
        recorder = self.start(["--record"])
        main_path = self.path("term.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0], "output": main_path})
        recorder.reply()
        time.sleep(0.3)
        recorder.proc.send_signal(signal.SIGTERM)  # standard input stays open
        self.assertEqual(json.loads(recorder.reply())["reason"], "System requested quit")
        self.assertEqual(recorder.proc.wait(timeout=10), 0)
        self.assertEqual(read_wav(main_path)[0], 48000)

    def test_files_are_complete_after_the_reader_has_gone(self):
        # The controlling process stops reading (closes its end of the output pipe) while a
        # recording runs: level reports every millisecond then meet a broken pipe. Whichever
        # way the program ends afterwards, it exits with status 0 and both files are complete.
        ways_out = [("end of input", lambda proc: proc.stdin.close()),
                    ("quit", lambda proc: (proc.stdin.write(b'{"action": "quit"}\n'), proc.stdin.flush())),
                    ("SIGTERM", lambda proc: proc.send_signal(signal.SIGTERM)),
                    ("SIGINT", lambda proc: proc.send_signal(signal.SIGINT)),
                    ("SIGHUP", lambda proc: proc.send_signal(signal.SIGHUP))]
        for name, end in ways_out:
            with self.subTest(name):
                main_path, low_path = self.path(name + " main.wav"), self.path(name + " low.wav")
                config = os.path.join(self.tmp.name, "devices.json")
                with open(config, "w", encoding="utf-8") as f:
                    json.dump({"devices": [DESK_MIC]}, f)
                read_end, write_end = os.pipe()
                proc = subprocess.Popen([BINARY, "--record"], stdin=subprocess.PIPE, stdout=write_end,
                                        stderr=subprocess.DEVNULL, cwd=self.tmp.name,
                                        env=dict(os.environ, QUORVALE_SIMULATED_AUDIO_DEVICES=config))
                os.close(write_end)
                try:
                    proc.stdin.write((json.dumps({"action": "start", "device": "Desk Mic", "channels": [0, 1],
                                                  "output": main_path, "lowSampleRateOutput": low_path,
                                                  "interval": 1}) + "\n").encode())
                    proc.stdin.flush()
                    reply = b""
                    while not reply.endswith(b"\n"):
                        chunk = os.read(read_end, 1)
                        self.assertNotEqual(chunk, b"", "standard output ended")
                        reply += chunk
                    self.assertEqual(reply, b'{"action": "start", "success": true}\n')
                    time.sleep(0.3)
                    os.close(read_end)
                    read_end = None
                    time.sleep(0.3)
                    self.assertIsNone(proc.poll(), "the recorder ended when its reader went away")
                    end(proc)
                    self.assertEqual(proc.wait(timeout=10), 0)
                finally:
                    if read_end is not None:
                        os.close(read_end)
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdin.close()
                rate, channels, data = read_wav(main_path)
                self.assertEqual((rate, channels), (48000, 2))
                self.assertGreater(len(data[0]), 48000 * 0.5)
                low_rate, low_channels, low = read_wav(low_path)
                self.assertEqual((low_rate, low_channels), (16000, 2))
                self.assertAlmostEqual(len(low[0]) * 3, len(data[0]), delta=48000 * 0.05)

    def test_start_while_recording_finalises_the_earlier_file_without_stop_reply(self):
        recorder = self.start(["--record"])
        first, second = self.path("first.wav"), self.path("second.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0, 1], "output": first})
        self.assertEqual(recorder.reply(), '{"action": "start", "success": true}')
        time.sleep(0.5)
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0, 1], "output": second})
        self.assertEqual(recorder.reply(), '{"action": "start", "success": true}')
        rate, channels, data = read_wav(first)
        self.assertEqual((rate, channels), (48000, 2))
        self.assertGreater(len(data[0]), 48000 * 0.3)
        time.sleep(0.3)
        recorder.send({"action": "stop"})
        self.assertEqual(json.loads(recorder.reply())["file_path"], second)
        self.assertGreater(len(read_wav(second)[2][0]), 48000 * 0.2)

    def test_device_removed_during_recording_sends_device_gone(self):
        recorder = self.start(["--record"])
        main_path = self.path("gone.wav")
        recorder.send({"action": "start", "device": "Desk Mic", "channels": [0, 1], "output": main_path})
        recorder.reply()
        time.sleep(0.3)
        recorder.write_devices([USB_MIC])
        try:
            stop = recorder.reply(timeout=3)
        except AssertionError:
            # The loss may only be reported at the next change of the device list.
            recorder.write_devices([USB_MIC, dict(USB_MIC, name="Spare Mic")])
            stop = recorder.reply(timeout=5)
        self.assertEqual(json.loads(stop), {"action": "stop-recording", "success": True, "file_path": main_path,
                                            "reason": "Recording device gone"})
        rate, channels, data = read_wav(main_path)
        self.assertEqual((rate, channels), (48000, 2))
        recorder.no_output_for(0.3)


class FailureTest(RecorderTestCase):
    def expect_error_then_idle(self, recorder, command, reason):
        recorder.send(command)
        self.assertEqual(json.loads(recorder.reply()),
                         {"action": command["action"], "success": False, "reason": reason})
        recorder.no_output_for(0.3)  # level reports have stopped
        recorder.send({"action": "stop"})  # nothing is active any more
        self.assertEqual(json.loads(recorder.raw_line())["success"], False)

    def test_relative_output_path_is_refused_and_device_closed(self):
        recorder = self.start(["--record"])
        self.expect_error_then_idle(recorder, {"action": "start", "device": "Desk Mic", "channels": [0],
                                               "output": "relative.wav"},
                                    "Output filename should be an absolute path")
        self.assertFalse(os.path.exists(self.path("relative.wav")))

    def test_unwritable_output_path(self):
        recorder = self.start(["--record"])
        self.expect_error_then_idle(recorder, {"action": "start", "device": "Desk Mic", "channels": [0],
                                               "output": "/proc/quorvale-recorder-test/out.wav"},
                                    "Could not create the recorder output stream")

    def test_unknown_device(self):
        recorder = self.start(["--record"])
        self.expect_error_then_idle(recorder, {"action": "monitor", "device": "No \"Such\" Mic", "channels": [0]},
                                    "Could not setup AudioIODevice: 'No such device: No \"Such\" Mic'")

    def test_lines_that_are_not_commands_produce_no_output(self):
        recorder = self.start(["--record"])
        for line in ["quit", "{not json", "", '{"action": "Start"}', "[1, 2]", '{"action": "QUIT"}', "42",
                     '{"device": "Desk Mic"}']:
            recorder.send(line)
        recorder.no_output_for(0.3)
        recorder.send('{"action": "quit"}\r')
        self.assertEqual(recorder.raw_line(), QUIT_REPLY)
        self.assertEqual(recorder.proc.wait(timeout=10), 0)
        rest, _ = recorder.finish()
        self.assertEqual(rest, [])
        stderr = recorder.stderr_text()
        self.assertEqual(stderr.count("JSON parsing failed: "), 3, stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
