#!/usr/bin/python3
"""Throughput of quorvale-alignment-server under concurrent clients.

Starts the server on the shipped data directory on a free port, sends every reference job
(../shared/reference/jobs/*/job.wav with its transcript) once as a warm-up, then once per
concurrency level (1, 2, 4, 8 clients by default), and prints for each level the requests per
second, the mean real-time factor (call time / audio length) and the server's processor time
per request, then the server's peak resident memory. On a machine shared with other work the
rates move with that work; the processor time per request is steadier, and its growth from one
client to many shows what concurrency itself costs the server. The clients are threads of this
one process, which sends the same requests at every level; the client spends under
a millisecond of processor time per request, and the same load sent from several processes
gave no higher rate.

Usage: bench/server-bench.py [--build BUILD_DIR | --server BINARY] [--jobs DIR] [--levels 1,2,4,8]
                             [--rounds N]
Needs Debian's python3-grpcio and python3-grpc-tools (run with /usr/bin/python3).
"""

import argparse
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

import grpc
from grpc_tools import protoc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_stubs():
    out = tempfile.mkdtemp(prefix="quorvale-bench-stubs-")
    proto_dir = os.path.join(ROOT, "server", "alignment")
    if protoc.main(["grpc_tools.protoc", "-I" + proto_dir, "--python_out=" + out,
                    "--grpc_python_out=" + out, "alignment.proto"]) != 0:
        sys.exit("cannot compile alignment.proto")
    sys.path.insert(0, out)
    import alignment_pb2
    import alignment_pb2_grpc
    return alignment_pb2, alignment_pb2_grpc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def audio_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_server(binary, data_dir):
    port = free_port()
    process = subprocess.Popen([binary, data_dir, str(port), "127.0.0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    for raw in iter(process.stdout.readline, b""):
        if raw.startswith(b"Server listening on "):
            break
    else:
        sys.exit("the server did not start")
    load_seconds = time.monotonic() - started
    # Keep draining the request log so the server never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in iter(process.stdout.readline, b"")],
                     daemon=True).start()
    return process, "127.0.0.1:%d" % port, load_seconds


def cpu_seconds(pid):
    """User and system processor time of process `pid` so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def run_level(stub, pb2, jobs, clients, rounds, server_pid):
    requests = [job for _ in range(rounds) for job in jobs]
    failures = []

    def call(job):
        path, text, seconds = job
        begin = time.monotonic()
        response = stub.Align(pb2.AlignmentRequest(path=path, text=text,
                                                   attempt_partial_alignment=True))
        elapsed = time.monotonic() - begin
        if response.error or any(w.has_failed_alignment for w in response.words):
            failures.append(path)
        return elapsed / seconds

    begin = time.monotonic()
    cpu_begin = cpu_seconds(server_pid)
    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        factors = list(pool.map(call, requests))
    wall = time.monotonic() - begin
    cpu_ms = (cpu_seconds(server_pid) - cpu_begin) * 1000.0 / len(requests)
    return len(requests) / wall, sum(factors) / len(factors), cpu_ms, len(failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--server", help="the server program (default: the one in --build); "
                        "a wrapper script that execs it measures the server under other settings")
    parser.add_argument("--data", default=os.path.join(ROOT, "models"))
    parser.add_argument("--jobs", default=os.path.join(ROOT, "..", "shared", "reference", "jobs"))
    parser.add_argument("--levels", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=1,
                        help="how many times each level sends every job")
    args = parser.parse_args()

    binary = args.server or os.path.join(args.build, "server", "alignmentServer",
                                         "quorvale-alignment-server")
    if not os.access(binary, os.X_OK):
        sys.exit("no server binary at " + binary)
    jobs = []
    for name in sorted(os.listdir(args.jobs)):
        folder = os.path.join(args.jobs, name)
        wav = os.path.join(folder, "job.wav")
        transcript = os.path.join(folder, "transcript.txt")
        if os.path.isfile(wav) and os.path.isfile(transcript):
            with open(transcript, encoding="utf-8") as f:
                jobs.append((os.path.abspath(wav), f.read().strip(), audio_seconds(wav)))
    if not jobs:
        sys.exit("no jobs under " + args.jobs)

    pb2, pb2_grpc = load_stubs()
    process, address, load_seconds = start_server(binary, args.data)
    try:
        channel = grpc.insecure_channel(address)
        stub = pb2_grpc.AlignmentServiceStub(channel)
        audio_total = sum(seconds for _, _, seconds in jobs)
        print("%d jobs, %.1f s of audio; server ready after %.1f s"
              % (len(jobs), audio_total, load_seconds))
        warm_rate, warm_rtf, _, warm_failed = run_level(stub, pb2, jobs, 8, 1, process.pid)
        print("warm-up (8 clients): %.2f requests/s, mean RTF %.3f, %d not fully aligned"
              % (warm_rate, warm_rtf, warm_failed))
        print("%8s %14s %10s %14s %12s"
              % ("clients", "requests/s", "mean RTF", "server CPU ms", "not aligned"))
        for clients in [int(c) for c in args.levels.split(",")]:
            rate, rtf, cpu_ms, failed = run_level(stub, pb2, jobs, clients, args.rounds,
                                                  process.pid)
            print("%8d %14.2f %10.3f %14.1f %12d" % (clients, rate, rtf, cpu_ms, failed))
        print("server peak resident memory: %.1f MiB" % (peak_memory_kib(process.pid) / 1024.0))
        channel.close()
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)


if __name__ == "__main__":
    main()
