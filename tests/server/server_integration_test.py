#!/usr/bin/env python3
"""Integration tests of quorvale-alignment-server: the real binary on a free port with the
shipped data directory, called by an independent Python gRPC client whose stubs are generated
from alignment.proto at test time. Alignment results are checked against the engine's Aligner
run in-process by server-direct-align.

Run as: server_integration_test.py TestClassName ... (ctest passes one class per test); the
paths come from the environment (QUORVALE_SERVER, QUORVALE_DIRECT_ALIGN, QUORVALE_DATA_DIR,
QUORVALE_PROTO, QUORVALE_SHARED_DIR).
"""

import concurrent.futures
import gzip
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import grpc
from grpc_tools import protoc

SERVER = os.environ.get("QUORVALE_SERVER", "")
CLIENT = os.environ.get("QUORVALE_CLIENT", "")
DIRECT_ALIGN = os.environ.get("QUORVALE_DIRECT_ALIGN", "")
DATA_DIR = os.environ.get("QUORVALE_DATA_DIR", "")
PROTO = os.environ.get("QUORVALE_PROTO", "")
SHARED_DIR = os.environ.get("QUORVALE_SHARED_DIR", "")
JOBS_DIR = os.path.join(SHARED_DIR, "reference", "jobs")

USAGE = "Usage: quorvale-alignment-server DATA_DIRECTORY [PORT] [HOST]"
BIND_FAILURE = "Could not bind server to target port"
MISSING_AUDIO = "Audio file read error. The audio file does not exist on the filesystem."
OUT_OF_DESCRIPTORS = "Audio file read error. The server has too many files open; try again later."
NO_WORDS = ("The input string did not have any space-separated words in it. "
            "Pass a space-separated string of words to the method.")
ALIGN_METHOD = "/AlignmentService/Align"
JOB_STOPPED = "Alignment job stopped before it finished."
# How long calls still running at a termination signal may go on before their jobs are stopped.
SHUTDOWN_GRACE_SECONDS = 10
# How much later than the grace period the server may end: a stopped job leaves within its
# current step, then the process exits. A sanitizer build runs those steps several times
# slower and checks its heap at exit: 1.5 s past the grace period on an idle machine, up to
# 3 s while the rest of the suite runs beside it.
SHUTDOWN_SLACK_SECONDS = 5 if os.environ.get("QUORVALE_SANITIZE") else 1
MAX_REQUEST_BYTES = 4194304
TIME_TOLERANCE_SECONDS = 0.05
# Loading the models (and predicting pronunciations on a cold start) may take a while on a
# loaded machine; these bound a hung server, they are not speed goals.
STARTUP_TIMEOUT_SECONDS = 600
CALL_TIMEOUT_SECONDS = 600

pb2 = None
pb2_grpc = None


def generate_stubs():
    """Generates the Python message and stub modules from the schema into a temporary folder."""
    global pb2, pb2_grpc
    if pb2 is not None:
        return
    out = tempfile.mkdtemp(prefix="quorvale-stubs-")
    proto_dir, proto_name = os.path.split(os.path.abspath(PROTO))
    status = protoc.main(["grpc_tools.protoc", "-I" + proto_dir, "--python_out=" + out,
                          "--grpc_python_out=" + out, proto_name])
    if status != 0:
        raise RuntimeError("protoc could not compile " + PROTO)
    sys.path.insert(0, out)
    import alignment_pb2
    import alignment_pb2_grpc
    pb2, pb2_grpc = alignment_pb2, alignment_pb2_grpc


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports(pid):
    """TCP ports on which process `pid` listens, from /proc (for the port-0 case)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def sanitizer_environment():
    """The environment for the programs under test: under ThreadSanitizer, the uninstrumented
    RPC libraries' own traffic is suppressed (it has no effect on other builds)."""
    env = dict(os.environ)
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan-grpc.supp")
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " suppressions=" + suppressions).strip()
    return env


class ServerProcess:
    """The server binary with its standard output and error collected line by line."""

    def __init__(self, args, preexec_fn=None, environment=None):
        env = sanitizer_environment()
        env.update(environment or {})
        self.process = subprocess.Popen([SERVER] + list(args), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env, preexec_fn=preexec_fn)
        self.stdout_lines = []
        self.stderr_lines = []
        self.changed = threading.Condition()
        self.readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self.stdout_lines)),
            threading.Thread(target=self._read, args=(self.process.stderr, self.stderr_lines)),
        ]
        for reader in self.readers:
            reader.daemon = True
            reader.start()

    def _read(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self.changed:
                lines.append(raw.rstrip(b"\n").decode("utf-8", errors="replace"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_stdout(self, predicate, timeout):
        """Waits until a stdout line satisfies `predicate`; returns it, or None on exit/timeout."""
        return self._wait_for(self.stdout_lines, predicate, timeout)

    def wait_for_stderr(self, predicate, timeout):
        return self._wait_for(self.stderr_lines, predicate, timeout)

    def wait_for_stdout_after(self, first, count, timeout):
        """Waits until the stdout line `first` and `count` lines after it have been read: the
        server writes a request's lines one by one, so the first of them may arrive alone."""
        def arrived():
            return first in self.stdout_lines and \
                len(self.stdout_lines) > self.stdout_lines.index(first) + count
        return self._wait_until(arrived, timeout)

    def _wait_for(self, lines, predicate, timeout):
        found = []

        def seen():
            found.extend(line for line in lines if predicate(line))
            return bool(found)
        return found[0] if self._wait_until(seen, timeout) else None

    def _wait_until(self, condition, timeout):
        """Waits, as lines arrive, until `condition()` holds; False on exit or timeout."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                if condition():
                    return True
                if self.process.poll() is not None and not any(r.is_alive() for r in self.readers):
                    return False
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.changed.wait(min(remaining, 0.5))

    def wait_listening(self):
        line = self.wait_for_stdout(lambda l: l.startswith("Server listening on "),
                                    STARTUP_TIMEOUT_SECONDS)
        if line is None:
            raise AssertionError("server did not start listening; stderr:\n" + self.stderr_text())
        return line

    def finish(self, timeout=STARTUP_TIMEOUT_SECONDS):
        """Waits for the process to end; returns its exit status."""
        status = self.process.wait(timeout=timeout)
        for reader in self.readers:
            reader.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.finish(timeout=120)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.finish(timeout=60)

    def stdout_snapshot(self):
        with self.changed:
            return list(self.stdout_lines)

    def stderr_text(self):
        with self.changed:
            return "\n".join(self.stderr_lines)


def run_to_end(args, timeout=STARTUP_TIMEOUT_SECONDS):
    server = ServerProcess(args)
    try:
        status = server.finish(timeout=timeout)
    finally:
        server.kill()
    return status, server.stdout_snapshot(), server.stderr_lines


def call_align(channel, request, timeout=CALL_TIMEOUT_SECONDS):
    stub = pb2_grpc.AlignmentServiceStub(channel)
    return stub.Align(request, timeout=timeout)


def call_raw(channel, method, payload, timeout=CALL_TIMEOUT_SECONDS):
    """Sends `payload` bytes as they are: how a request that no generated class would write gets
    to the server."""
    call = channel.unary_unary(method, request_serializer=lambda b: b,
                               response_deserializer=lambda b: b)
    return call(payload, timeout=timeout)


def rpc_code(function):
    try:
        function()
    except grpc.RpcError as error:
        return error.code()
    return grpc.StatusCode.OK


def response_as_dict(response):
    return {
        "words": [{"word": w.word, "aligned_word": w.aligned_word, "start_time": w.start_time,
                   "end_time": w.end_time, "has_failed_alignment": w.has_failed_alignment}
                  for w in response.words],
        "error": response.error,
    }


def request_as_json(request):
    return json.dumps({
        "path": request.path, "text": request.text,
        "attempt_partial_alignment": request.attempt_partial_alignment,
        "prefer_inaccurate_alignment_to_no_alignment":
            request.prefer_inaccurate_alignment_to_no_alignment,
        "offset": request.offset, "duration": request.duration,
    })


def align_directly(requests):
    """Runs every request through the engine's Aligner in one process; returns the responses as
    dicts, in order."""
    lines = "".join(request_as_json(r) + "\n" for r in requests)
    done = subprocess.run([DIRECT_ALIGN, DATA_DIR], input=lines.encode("utf-8"),
                          env=sanitizer_environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=STARTUP_TIMEOUT_SECONDS + CALL_TIMEOUT_SECONDS * len(requests))
    if done.returncode != 0:
        raise AssertionError("server-direct-align failed (%d):\n%s"
                             % (done.returncode, done.stderr.decode("utf-8", "replace")))
    # The engine writes its own progress lines to standard output; results are the JSON lines.
    results = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()
               if line.startswith("{")]
    for result in results:
        result.setdefault("words", [])
        result.setdefault("error", "")
    if len(results) != len(requests):
        raise AssertionError("server-direct-align gave %d results for %d requests"
                             % (len(results), len(requests)))
    return results


def reference_job(name, **fields):
    folder = os.path.join(JOBS_DIR, name)
    with open(os.path.join(folder, "transcript.txt"), encoding="utf-8") as f:
        text = f.read().strip()
    return pb2.AlignmentRequest(path=os.path.join(folder, "job.wav"), text=text, **fields)


def missing_audio_path(tag):
    return "/nonexistent-quorvale-%d-%s/audio.wav" % (os.getpid(), tag)


def data_directory_copy(root):
    """A data directory in `root` whose files link to the shipped ones; returns its model folder."""
    source = os.path.join(DATA_DIR, "OBRTAA_Alignment_v2")
    folder = os.path.join(root, "OBRTAA_Alignment_v2")
    os.mkdir(folder)
    for name in os.listdir(source):
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    return folder


def open_files_limits(pid):
    """The soft and hard open-files limits of process `pid`, from /proc."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files limit for process %d" % pid)


def open_descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


# What an HTTP/2 client sends first: the connection preface and an empty SETTINGS frame. A
# connection that sent them is an established, idle client connection to the server.
HTTP2_CLIENT_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def wait_for_blocked_signals(pid, signals, timeout=60):
    """Waits until the main thread of process `pid` blocks just the signals of `signals`; a
    library that blocks every signal for a moment (while it starts a thread) is not taken for
    the program having blocked them."""
    mask = sum(1 << (sig - 1) for sig in signals)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % pid) as f:
                blocked = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
        except (OSError, StopIteration):
            return False
        if blocked == mask:
            return True
        time.sleep(0.01)
    return False


def write_long_job(folder):
    """A request that keeps the engine busy for most of a minute, within every limit of a job:
    300 seconds of noise against 3000 of the reference jobs' words, with partial alignment and
    the wider beams on."""
    import random
    words = []
    for name in sorted(os.listdir(JOBS_DIR)):
        with open(os.path.join(JOBS_DIR, name, "transcript.txt"), encoding="utf-8") as f:
            words.extend(f.read().split())
    words = (words * (3000 // len(words) + 1))[:3000]
    path = os.path.join(folder, "long.wav")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(random.Random(1).randbytes(300 * 16000 * 2))
    return pb2.AlignmentRequest(path=path, text=" ".join(words),
                                attempt_partial_alignment=True,
                                prefer_inaccurate_alignment_to_no_alignment=True)


def stopped_or_refused(future):
    """Whether a call ended without a result of its own: its job stopped, or the call got a
    status instead of an answer."""
    try:
        return future.result().error == JOB_STOPPED
    except grpc.RpcError as error:
        return error.code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED)


class RunningServerTest(unittest.TestCase):
    """Shares one server, on a free port with the shipped data directory, among a class's tests."""

    @classmethod
    def setUpClass(cls):
        generate_stubs()
        cls.address = "127.0.0.1:%d" % free_port()
        host, port = cls.address.split(":")
        cls.server = ServerProcess([DATA_DIR, port, host])
        try:
            cls.server.wait_listening()
        except Exception:
            cls.server.kill()
            raise
        cls.channel = grpc.insecure_channel(cls.address, options=[
            ("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)])

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        status = cls.server.stop()
        if status != 0:
            raise AssertionError("server ended with status %d on SIGTERM" % status)

    def request_log(self, path, timeout=60):
        """The three log lines of the request for `path` and the line after them (or None)."""
        marker = "Received job: " + path
        self.assertIsNotNone(self.server.wait_for_stdout(lambda l: l == marker, timeout),
                             "no log line " + marker)
        self.server.wait_for_stdout_after(marker, 3, timeout)
        lines = self.server.stdout_snapshot()
        start = lines.index(marker)
        return lines[start:start + 4]

    def log_until_sentinel(self, tag):
        """Every stdout line so far, read only once a later request has been logged in full:
        whatever an earlier request printed stands before it by then."""
        sentinel = missing_audio_path("sentinel-after-" + str(abs(hash(tag))))
        response = call_align(self.channel, pb2.AlignmentRequest(path=sentinel, text="x"))
        self.assertEqual(response.error, MISSING_AUDIO)
        self.request_log(sentinel)
        lines = self.server.stdout_snapshot()
        return lines[:lines.index("Received job: " + sentinel)]

    def assert_never_logged(self, path):
        for line in self.log_until_sentinel(path):
            self.assertNotIn(path, line)


class CommandLineTest(unittest.TestCase):
    """Start-up and end of the process: usage, bind failures, port 0, signals."""

    @classmethod
    def setUpClass(cls):
        generate_stubs()

    def test_no_arguments_prints_usage_and_fails(self):
        status, stdout, stderr = run_to_end([], timeout=60)
        self.assertNotEqual(status, 0)
        self.assertEqual(stderr, [USAGE])
        self.assertEqual(stdout, [])

    def test_unreadable_data_directory_fails_before_listening(self):
        with tempfile.TemporaryDirectory() as empty:
            status, stdout, stderr = run_to_end([empty, str(free_port()), "127.0.0.1"])
        self.assertNotEqual(status, 0)
        self.assertTrue(any(line.strip() for line in stderr), "no error text on stderr")
        self.assertFalse(any(l.startswith("Server listening on") for l in stdout))

    def test_unbindable_address_fails_after_loading(self):
        cases = [
            ("host that is not on this machine", ["192.0.2.1", str(free_port())]),
            ("port that is not a number", ["127.0.0.1", "notaport"]),
        ]
        for name, (host, port) in cases:
            with self.subTest(name):
                status, stdout, stderr = run_to_end([DATA_DIR, port, host])
                self.assertNotEqual(status, 0)
                self.assertIn(BIND_FAILURE, stderr)
                self.assertFalse(any(l.startswith("Server listening on") for l in stdout))

    def test_port_zero_serves_on_a_chosen_port_and_reports_zero(self):
        server = ServerProcess([DATA_DIR, "0", "127.0.0.1"])
        try:
            self.assertEqual(server.wait_listening(), "Server listening on 127.0.0.1:0")
            ports = listening_ports(server.process.pid)
            self.assertEqual(len(ports), 1, ports)
            port = ports.pop()
            self.assertNotEqual(port, 0)
            with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
                response = call_align(channel, pb2.AlignmentRequest(
                    path=missing_audio_path("port0"), text="hello"))
            self.assertEqual(response.error, MISSING_AUDIO)
            self.assertEqual(server.stop(signal.SIGTERM), 0)
        finally:
            server.kill()

    def test_termination_signal_ends_the_process_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                port = str(free_port())
                # Arguments after the host are ignored.
                server = ServerProcess([DATA_DIR, port, "127.0.0.1", "ignored", "also ignored"])
                try:
                    self.assertEqual(server.wait_listening(),
                                     "Server listening on 127.0.0.1:" + port)
                    with grpc.insecure_channel("127.0.0.1:" + port) as channel:
                        response = call_align(channel, pb2.AlignmentRequest(
                            path=missing_audio_path("signal"), text="hello"))
                    self.assertEqual(response.error, MISSING_AUDIO)
                    self.assertEqual(server.stop(sig), 0)
                finally:
                    server.kill()

    def test_taken_port_fails_start_up(self):
        port = str(free_port())
        first = ServerProcess([DATA_DIR, port, "127.0.0.1"])
        second = None
        try:
            first.wait_listening()
            second = ServerProcess([DATA_DIR, port, "127.0.0.1"])
            listening = second.wait_for_stdout(lambda l: l.startswith("Server listening on "),
                                               STARTUP_TIMEOUT_SECONDS)
            self.assertIsNone(listening, "a second server listens on a taken port")
            self.assertNotEqual(second.finish(timeout=60), 0)
            self.assertIn(BIND_FAILURE, second.stderr_lines)
            with grpc.insecure_channel("127.0.0.1:" + port) as channel:
                response = call_align(channel, pb2.AlignmentRequest(
                    path=missing_audio_path("taken-port"), text="hello"))
            self.assertEqual(response.error, MISSING_AUDIO)
            self.assertEqual(first.stop(), 0)
        finally:
            if second is not None:
                second.kill()
            first.kill()

    def test_termination_signal_during_start_up_ends_the_process_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as root:
                folder = os.path.join(root, "OBRTAA_Alignment_v2")
                os.mkdir(folder)
                # A model file that never delivers: loading waits until the signal comes.
                os.mkfifo(os.path.join(folder, "OBRTAA_align_lexicon.int"))
                server = ServerProcess([root, str(free_port()), "127.0.0.1"])
                try:
                    # Signals are blocked, for the watcher thread to collect, before anything
                    # is loaded.
                    self.assertTrue(wait_for_blocked_signals(server.process.pid,
                                                             (signal.SIGINT, signal.SIGTERM)))
                    server.process.send_signal(sig)
                    self.assertEqual(server.finish(timeout=60), 0)
                    self.assertFalse(any(l.startswith("Server listening on")
                                         for l in server.stdout_lines))
                finally:
                    server.kill()

    def test_damaged_data_directory_fails_naming_the_file(self):
        cases = [
            ("OBRTAA_align_lexicon.int.gz", gzip.compress(b"1 1 5\nnot an entry\n"),
             "has an invalid line after 1 entries"),
            ("OBRTAA_L_disambig.fst.gz", b"not gzip data", "Could not decompress model file"),
            ("OBRTAA_phones_disambig.int", b"#0 #1 #2\n", "holds something other than phone ids"),
            ("OBRTAA_phones_disambig.int", b"", "lacks #0"),
            ("OBRTAA_tree.dat", None, "Could not read context-dependency tree"),
            ("OBRTAA_tree.dat", b"garbage", "Could not read context-dependency tree"),
            ("OBRTAA_final.mdl.gz", gzip.compress(b"garbage"), "Could not read model file"),
            ("OBRTAA_final.mdl.gz", None, "Could not open compressed model file"),
            ("OBRTAA_words.txt", b"", "lacks <eps> as symbol 0"),
            ("OBRTAA_phones.txt", b"", "which the symbol table"),
            ("OBRTAA_phonetisaurus.fst.gz", gzip.compress(b"garbage"), "Could not read model file"),
        ]
        for name, content, reason in cases:
            with self.subTest(file=name, reason=reason), \
                    tempfile.TemporaryDirectory() as root:
                folder = data_directory_copy(root)
                path = os.path.join(folder, name)
                os.remove(path)
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                server = ServerProcess([root, str(free_port()), "127.0.0.1"])
                try:
                    listening = server.wait_for_stdout(
                        lambda l: l.startswith("Server listening on "), STARTUP_TIMEOUT_SECONDS)
                    self.assertIsNone(listening, "the server started")
                    self.assertNotEqual(server.finish(timeout=60), 0)
                finally:
                    server.kill()
                stderr = server.stderr_lines
                self.assertTrue(stderr, "no error text on stderr")
                self.assertIn(path, stderr[-1])
                self.assertIn(reason, stderr[-1])


    def test_healthy_start_up_writes_no_error_line(self):
        """Files stored only compressed (as shipped) or only plain load without an error line:
        the name that is not there is an expected miss."""
        with tempfile.TemporaryDirectory() as root:
            source = os.path.join(DATA_DIR, "OBRTAA_Alignment_v2")
            folder = os.path.join(root, "OBRTAA_Alignment_v2")
            os.mkdir(folder)
            for name in os.listdir(source):
                if name.endswith(".gz"):
                    with gzip.open(os.path.join(source, name)) as compressed, \
                            open(os.path.join(folder, name[:-3]), "wb") as plain:
                        plain.write(compressed.read())
                else:
                    os.symlink(os.path.join(source, name), os.path.join(folder, name))
            for name, directory in (("shipped", DATA_DIR), ("plain", root)):
                with self.subTest(name):
                    server = ServerProcess([directory, str(free_port()), "127.0.0.1"])
                    try:
                        server.wait_listening()
                        self.assertEqual(server.stop(), 0)
                    finally:
                        server.kill()
                    self.assertEqual([l for l in server.stderr_lines if "ERROR" in l], [])


class ProtocolTest(RunningServerTest):
    """The request log, the error path and what the RPC layer answers by itself."""

    def test_missing_audio_file_is_an_error_text_with_status_ok(self):
        path = missing_audio_path("missing")
        response = call_align(self.channel, pb2.AlignmentRequest(
            path=path, text="Hello world.", attempt_partial_alignment=True))
        self.assertEqual(list(response.words), [])
        self.assertEqual(response.error, MISSING_AUDIO)
        self.assertEqual(self.request_log(path), [
            "Received job: " + path, "Time range: {0, 0}", "Hello world.",
            "Error: " + MISSING_AUDIO])

    def test_path_with_a_nul_byte_names_no_file(self):
        """The part before the NUL names a readable WAV file; the whole path names none."""
        request = reference_job("two_01")
        request.path += "\x00junk"
        response = call_align(self.channel, request)
        self.assertEqual(list(response.words), [])
        self.assertEqual(response.error, MISSING_AUDIO)
        log = self.request_log(request.path.replace("\x00", "\\x00"))
        self.assertEqual(log[3], "Error: " + MISSING_AUDIO)

    def test_request_with_every_field_left_out(self):
        response = call_align(self.channel, pb2.AlignmentRequest())
        self.assertEqual(list(response.words), [])
        self.assertEqual(response.error, MISSING_AUDIO)
        # The empty path is logged as a bare prefix, followed by the range and an empty text.
        self.server.wait_for_stdout_after("Received job: ", 3, 60)
        lines = self.server.stdout_snapshot()
        self.assertIn("Received job: ", lines)
        start = lines.index("Received job: ")
        self.assertEqual(lines[start:start + 4],
                         ["Received job: ", "Time range: {0, 0}", "", "Error: " + MISSING_AUDIO])

    def test_time_range_log_line(self):
        nan = float("nan")
        cases = [
            ("no range", {}, "{0, 0}"),
            ("offset and duration", {"offset": 1.5, "duration": 2}, "{1.5, 3.5}"),
            ("offset only", {"offset": 5}, "{5, 5}"),
            ("six significant digits", {"offset": 12.3456789}, "{12.3457, 12.3457}"),
            ("exponent form", {"offset": 1234567, "duration": 0.0000125},
             "{1.23457e+06, 1.23457e+06}"),
            ("small exponent", {"offset": 0.0000125}, "{1.25e-05, 1.25e-05}"),
            ("negative duration", {"offset": 2, "duration": -0.5}, "{2, 1.5}"),
            ("not a number", {"offset": nan}, "{nan, nan}"),
        ]
        for index, (name, fields, expected) in enumerate(cases):
            with self.subTest(name):
                path = missing_audio_path("range-%d" % index)
                response = call_align(self.channel,
                                      pb2.AlignmentRequest(path=path, text="one two", **fields))
                self.assertEqual(response.error, MISSING_AUDIO)
                log = self.request_log(path)
                # printf's %g may spell a NaN "nan" or "-nan"; the stream gives "nan" or "-nan".
                self.assertEqual(log[1].replace("-nan", "nan"), "Time range: " + expected)
                self.assertEqual(log[2], "one two")

    def test_control_characters_in_request_fields_are_escaped(self):
        """A path or text cannot forge log lines or reach the terminal as control codes; ordinary
        text, UTF-8 and backslashes included, is logged as it was sent."""
        path = missing_audio_path("forged") + "\nError: forged path\x1b[2K"
        text = "first line\r\nReceived job: forged\tcaf\u00e9 \u65e5\u672c \\n\x7f\x00"
        response = call_align(self.channel, pb2.AlignmentRequest(path=path, text=text))
        self.assertEqual(response.error, MISSING_AUDIO)
        logged_path = missing_audio_path("forged") + "\\nError: forged path\\x1B[2K"
        self.assertEqual(self.request_log(logged_path), [
            "Received job: " + logged_path, "Time range: {0, 0}",
            "first line\\r\\nReceived job: forged\\tcaf\u00e9 \u65e5\u672c \\n\\x7F\\x00",
            "Error: " + MISSING_AUDIO])
        forged = [line for line in self.log_until_sentinel("forged")
                  if line.startswith("Error: forged") or line.startswith("Received job: forged")]
        self.assertEqual(forged, [])

    def test_invalid_utf8_is_refused_before_the_handler(self):
        marker = ("utf8-marker-%d" % os.getpid()).encode()
        cases = [
            ("text", "AlignmentRequest.text",
             b"\x0a" + bytes([len(marker)]) + marker + b"\x12\x03ab\xff"),
            ("path", "AlignmentRequest.path",
             b"\x0a\x05ab\xc3(x" + b"\x12" + bytes([len(marker)]) + marker),
        ]
        for name, field, payload in cases:
            with self.subTest(name):
                code = rpc_code(lambda: call_raw(self.channel, ALIGN_METHOD, payload))
                self.assertEqual(code, grpc.StatusCode.INTERNAL)
                self.assertIsNotNone(self.server.wait_for_stderr(lambda l: field in l, 60),
                                     "the message library names the field it refused")
        self.assert_never_logged(marker.decode())

    def test_unknown_fields_are_ignored(self):
        path = missing_audio_path("field7").encode()
        payload = b"\x0a" + bytes([len(path)]) + path + b"\x12\x02hi" + b"\x38\x05"
        response = pb2.AlignmentResponse.FromString(call_raw(self.channel, ALIGN_METHOD, payload))
        self.assertEqual(response.error, MISSING_AUDIO)

    def test_request_size_limit(self):
        path = missing_audio_path("size")

        def request_of_size(size):
            request = pb2.AlignmentRequest(path=path, text="")
            request.text = "a" * (size - request.ByteSize() - 5)  # 1 key + 4 length bytes
            self.assertEqual(request.ByteSize(), size)
            return request

        too_big = request_of_size(MAX_REQUEST_BYTES + 1)
        code = rpc_code(lambda: call_align(self.channel, too_big))
        self.assertEqual(code, grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assert_never_logged(path)

        response = call_align(self.channel, request_of_size(MAX_REQUEST_BYTES))
        self.assertEqual(response.error, MISSING_AUDIO)

    def test_unknown_method_is_unimplemented(self):
        for method in ("/AlignmentService/Other", "/Other/Align", "/alignmentservice/align"):
            with self.subTest(method):
                code = rpc_code(lambda: call_raw(self.channel, method, b""))
                self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)


def assert_same_alignment(test, served, direct, context=""):
    test.assertEqual(served["error"], direct["error"], context)
    test.assertEqual(len(served["words"]), len(direct["words"]), context)
    for got, want in zip(served["words"], direct["words"]):
        for key in ("word", "aligned_word", "has_failed_alignment"):
            test.assertEqual(got[key], want[key], "%s %s" % (context, key))
        for key in ("start_time", "end_time"):
            test.assertAlmostEqual(got[key], want[key], delta=TIME_TOLERANCE_SECONDS,
                                   msg="%s %s of %s" % (context, key, got["word"]))


class AlignmentTest(RunningServerTest):
    """Real jobs: the server's answers are those of the Aligner run directly."""

    def test_reference_jobs_agree_with_the_aligner(self):
        requests = [
            reference_job("two_03", attempt_partial_alignment=True),
            reference_job("fest_kal_diphone-00053", attempt_partial_alignment=True),
            reference_job("two_01", attempt_partial_alignment=True,
                          prefer_inaccurate_alignment_to_no_alignment=True),
            # The second sentence of two_03 alone, through a time range.
            pb2.AlignmentRequest(path=os.path.join(JOBS_DIR, "two_03", "job.wav"),
                                 text="I talked about choo choo trains.", offset=1.7,
                                 duration=2.5, attempt_partial_alignment=True),
        ]
        direct = align_directly(requests)
        for request, want in zip(requests, direct):
            context = "%s [%g, +%g]" % (os.path.basename(os.path.dirname(request.path)),
                                       request.offset, request.duration)
            self.assertEqual(want["error"], "", context)
            words = [w["word"] for w in want["words"]]
            self.assertEqual(words, request.text.split(), context)
            self.assertFalse(any(w["has_failed_alignment"] for w in want["words"]), context)
            served = response_as_dict(call_align(self.channel, request))
            assert_same_alignment(self, served, want, context)
            window_start = request.offset
            for word in served["words"]:
                self.assertGreaterEqual(word["start_time"], window_start - 1e-9, context)
                self.assertLessEqual(word["start_time"], word["end_time"], context)

    def test_partial_alignment_left_out_runs_with_it_off(self):
        # Audio of the first sentence only, with a transcript far too long for it: only a
        # partial alignment can place any words.
        text = ("Do not write in this space. I talked about choo choo trains all through the "
                "long and rather tedious afternoon while the others listened politely.")
        path = os.path.join(JOBS_DIR, "two_03", "job.wav")
        left_out = pb2.AlignmentRequest(path=path, text=text, duration=1.7)
        switched_on = pb2.AlignmentRequest(path=path, text=text, duration=1.7,
                                           attempt_partial_alignment=True)
        direct_off, direct_on = align_directly([left_out, switched_on])
        self.assertNotEqual(direct_off, direct_on,
                            "the fixture must align differently with partial alignment on")
        logged_before = len(self.server.stdout_snapshot())
        served = response_as_dict(call_align(self.channel, left_out))
        assert_same_alignment(self, served, direct_off, "attempt_partial_alignment left out")
        if served["words"]:
            # Words marked failed travel as words; an error text beside them is not logged.
            log = self.log_until_sentinel(path + text)[logged_before:]
            self.assertFalse([l for l in log if l.startswith("Error: ")], log)

    def test_job_without_output_words_gives_an_empty_response(self):
        # "<UNK>" is not an output word: the job aligns it but reports neither words nor error.
        path = os.path.join(JOBS_DIR, "two_03", "job.wav")
        request = pb2.AlignmentRequest(path=path, text="<UNK>", duration=1.0)
        direct = align_directly([request])[0]
        self.assertEqual(direct, {"words": [], "error": ""})
        logged_before = len(self.server.stdout_snapshot())
        served = response_as_dict(call_align(self.channel, request))
        self.assertEqual(served, direct)
        log = self.log_until_sentinel(path + "<UNK>")[logged_before:]
        self.assertIn("Received job: " + path, log)
        self.assertFalse([l for l in log if l.startswith("Error: ")], log)


class OpenFilesTest(unittest.TestCase):
    """The server's open-files limit: raised at start-up, and a job that finds it spent says so
    instead of blaming the audio file."""

    @classmethod
    def setUpClass(cls):
        generate_stubs()

    def start_with_limits(self, soft, hard):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        port = free_port()
        # UndefinedBehaviorSanitizer reads an object's type through a pipe the first time it
        # meets that type; with no descriptor left it reports the object as having an invalid
        # vptr. Under the sanitizers such reports let the server go on, and any other report
        # fails the test.
        relaxed = {"UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "") + ":halt_on_error=0"}
        server = ServerProcess([DATA_DIR, str(port), "127.0.0.1"], preexec_fn=limit,
                               environment=relaxed)
        self.addCleanup(self.assert_no_report_but_unreadable_types, server)
        self.addCleanup(server.kill)
        server.wait_listening()
        return server, port

    def assert_no_report_but_unreadable_types(self, server):
        lines = server.stderr_lines
        for i, line in enumerate(lines):
            if "runtime error:" in line:
                self.assertIn("note: object has invalid vptr", "\n".join(lines[i:i + 2]))

    def test_start_up_raises_the_soft_limit_to_the_hard_one(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        hard = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if hard <= 256:
            self.skipTest("the hard open-files limit is only %d" % hard)
        server, _ = self.start_with_limits(256, hard)
        self.assertEqual(open_files_limits(server.process.pid), (hard, hard))
        self.assertEqual(server.stop(), 0)

    def hold_every_descriptor(self, pid, port, limit):
        """Opens idle client connections, more than the server has room for, until the server
        holds every descriptor; returns them. The surplus is turned away."""
        idle = []
        for _ in range(limit - open_descriptor_count(pid) + 8):
            connection = socket.create_connection(("127.0.0.1", port))
            idle.append(connection)
            try:
                connection.sendall(HTTP2_CLIENT_PREFACE)
            except OSError:
                pass  # turned away already
        self.assertTrue(wait_until(lambda: open_descriptor_count(pid) >= limit),
                        "the server holds %d descriptors" % open_descriptor_count(pid))
        return idle

    def test_job_says_so_when_idle_connections_hold_every_descriptor(self):
        limit = 128  # hard as well, so that start-up cannot raise it
        server, port = self.start_with_limits(limit, limit)
        pid = server.process.pid
        job = reference_job("two_01")
        idle = []
        with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
            # The channel connects, and a failing job runs (see the engine's test of this case),
            # while the server still has descriptors to spare.
            warm_up = pb2.AlignmentRequest(path=missing_audio_path("warm-up"), text="x")
            self.assertEqual(call_align(channel, warm_up).error, MISSING_AUDIO)
            try:
                idle = self.hold_every_descriptor(pid, port, limit)
                response = call_align(channel, job)
                self.assertEqual(list(response.words), [])
                self.assertEqual(response.error, OUT_OF_DESCRIPTORS)
                self.assertIsNotNone(server.wait_for_stdout(
                    lambda l: l == "Error: " + OUT_OF_DESCRIPTORS, 60))
            finally:
                for connection in idle:
                    connection.close()
            # Once the idle clients have gone, the same job reads its audio again.
            self.assertTrue(wait_until(lambda: open_descriptor_count(pid) < limit - 8))
            response = call_align(channel, job)
            self.assertEqual(response.error, "")
            self.assertTrue(response.words)
        self.assertEqual(server.stop(), 0)

    def test_new_clients_are_turned_away_while_descriptors_are_out_and_served_after(self):
        limit = 128
        server, port = self.start_with_limits(limit, limit)
        pid = server.process.pid
        request = pb2.AlignmentRequest(path=missing_audio_path("new-client"), text="x")

        def call_on_a_new_connection(timeout):
            # A channel of its own, so that no connection or back-off is shared with another.
            with grpc.insecure_channel("127.0.0.1:%d" % port,
                                       options=[("grpc.use_local_subchannel_pool", 1)]) as fresh:
                return call_align(fresh, request, timeout=timeout)

        idle = self.hold_every_descriptor(pid, port, limit)
        try:
            # Turned away at once, rather than left waiting in the listen queue.
            start = time.monotonic()
            code = rpc_code(lambda: call_on_a_new_connection(30))
            self.assertEqual(code, grpc.StatusCode.UNAVAILABLE)
            self.assertLess(time.monotonic() - start, 10)
        finally:
            for connection in idle:
                connection.close()
        self.assertTrue(wait_until(lambda: open_descriptor_count(pid) < limit - 8))
        # Descriptors are back: new clients are served again, without a restart.
        for _ in range(3):
            self.assertEqual(call_on_a_new_connection(60).error, MISSING_AUDIO)
        self.assertEqual(server.stop(), 0)


class ConcurrencyTest(RunningServerTest):
    """Many calls at once, each with its own job: every answer belongs to its own request."""

    CALLS = 16

    def test_sixteen_concurrent_calls_get_their_own_answers(self):
        names = ["two_03", "fest_kal_diphone-00053", "two_02", "fest_cmu_us_slt_arctic_hts-00068",
                 "two_07", "fest_ked_diphone-00045", "two_01", "fest_cmu_us_slt_arctic_hts-00025"]
        requests = []
        for i in range(self.CALLS):
            request = reference_job(names[i % len(names)], attempt_partial_alignment=True)
            if i >= len(names):
                # The second round asks for a missing file, so answers of both kinds mix.
                request.path = missing_audio_path("concurrent-%d" % i)
            requests.append(request)
        direct = align_directly(requests[:len(names)])
        expected = direct + [{"words": [], "error": MISSING_AUDIO}] * (self.CALLS - len(names))

        barrier = threading.Barrier(self.CALLS)

        def call(request):
            barrier.wait()
            return response_as_dict(call_align(self.channel, request))

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.CALLS) as pool:
            served = list(pool.map(call, requests))
        for i, (got, want) in enumerate(zip(served, expected)):
            assert_same_alignment(self, got, want, "call %d (%s)" % (i, requests[i].path))
            if want["words"]:
                self.assertEqual([w["word"] for w in got["words"]], requests[i].text.split())


class ShutdownTest(unittest.TestCase):
    """The end of the process with calls in flight: running jobs get the grace period, then are
    stopped, and the process ends cleanly whatever they were doing."""

    CALLS = 4

    @classmethod
    def setUpClass(cls):
        generate_stubs()
        cls.folder = tempfile.mkdtemp(prefix="quorvale-shutdown-")
        cls.request = write_long_job(cls.folder)

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(cls.folder):
            os.remove(os.path.join(cls.folder, name))
        os.rmdir(cls.folder)

    def shut_down_with_long_calls(self, signals):
        """Starts CALLS long calls, sends `signals` (one a second) once they have arrived (a
        call that the RPC library still holds back is refused at the shutdown); returns
        the exit status, the seconds from the first signal to the exit, and for each call whether
        it was stopped or refused rather than run to its end."""
        port = str(free_port())
        server = ServerProcess([DATA_DIR, port, "127.0.0.1"])
        try:
            server.wait_listening()
            with grpc.insecure_channel("127.0.0.1:" + port) as channel:
                stub = pb2_grpc.AlignmentServiceStub(channel)
                calls = [stub.Align.future(self.request, timeout=CALL_TIMEOUT_SECONDS)
                         for _ in range(self.CALLS)]
                marker = "Received job: " + self.request.path
                # The RPC library may hold a call back until a worker thread is free; such a
                # call is refused at the shutdown, which is also an answer.
                self.assertTrue(server._wait_until(
                    lambda: server.stdout_lines.count(marker) >= 1, 60), "no call arrived")
                server._wait_until(lambda: server.stdout_lines.count(marker) >= self.CALLS, 3)
                start = time.monotonic()
                for i, sig in enumerate(signals):
                    if i > 0:
                        time.sleep(1)
                    server.process.send_signal(sig)
                try:
                    status = server.finish(timeout=SHUTDOWN_GRACE_SECONDS + 30)
                except subprocess.TimeoutExpired:
                    self.fail("the server did not end within the grace period and 30 s")
                elapsed = time.monotonic() - start
                outcomes = [stopped_or_refused(call) for call in calls]
            return status, elapsed, outcomes
        finally:
            server.kill()

    def test_calls_running_past_the_grace_period_are_stopped(self):
        status, elapsed, outcomes = self.shut_down_with_long_calls([signal.SIGTERM])
        self.assertEqual(status, 0)
        self.assertGreaterEqual(elapsed, SHUTDOWN_GRACE_SECONDS - 0.5, "no grace period given")
        self.assertLess(elapsed, SHUTDOWN_GRACE_SECONDS + SHUTDOWN_SLACK_SECONDS)
        self.assertEqual(outcomes, [True] * self.CALLS)

    def test_second_signal_ends_the_grace_period(self):
        for second in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(second=second.name):
                status, elapsed, outcomes = self.shut_down_with_long_calls(
                    [signal.SIGTERM, second])
                self.assertEqual(status, 0)
                self.assertLess(elapsed, SHUTDOWN_GRACE_SECONDS - 2)
                self.assertEqual(outcomes, [True] * self.CALLS)


class ClientTest(RunningServerTest):
    """quorvale-align-client (QUORVALE_CLIENT) against the running server."""

    @classmethod
    def setUpClass(cls):
        if not CLIENT:
            raise AssertionError("QUORVALE_CLIENT is not set")
        super().setUpClass()

    def test_answer_larger_than_the_default_message_limit(self):
        # 2000 words of 1100 letters: the answer carries each twice (as written and as the
        # aligned token), with the times of every word, past 4 MiB. The words cannot fit in the
        # audio's frames, so the job answers at once with every word marked failed.
        words = 2000
        text = " ".join(["a" * 1100] * words)
        request = pb2.AlignmentRequest(path=os.path.join(JOBS_DIR, "two_03", "job.wav"),
                                       text=text)
        self.assertLess(request.ByteSize(), MAX_REQUEST_BYTES)
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as text_file:
            text_file.write(text)
            text_file.flush()
            done = subprocess.run([CLIENT, "--server", self.address, request.path,
                                   "--text-file", text_file.name],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=CALL_TIMEOUT_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        answer = json.loads(done.stdout)
        self.assertEqual(len(answer["words"]), words)
        self.assertEqual({w["aligned_word"] for w in answer["words"]}, {"A" * 1100})
        served = pb2.AlignmentResponse(words=[pb2.AlignmentWord(**w) for w in answer["words"]],
                                       error=answer["error"])
        self.assertGreater(served.ByteSize(), MAX_REQUEST_BYTES)

def main():
    for name, value in (("QUORVALE_SERVER", SERVER), ("QUORVALE_DATA_DIR", DATA_DIR),
                        ("QUORVALE_PROTO", PROTO), ("QUORVALE_SHARED_DIR", SHARED_DIR),
                        ("QUORVALE_DIRECT_ALIGN", DIRECT_ALIGN)):
        if not value:
            print("%s is not set" % name, file=sys.stderr)
            return 2
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    result = program.result
    return 0 if result.wasSuccessful() and result.testsRun > 0 and not result.skipped else 1


if __name__ == "__main__":
    sys.exit(main())
