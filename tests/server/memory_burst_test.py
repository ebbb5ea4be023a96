#!/usr/bin/env python3
"""Memory of quorvale-alignment-server after bursts of concurrent jobs: 32 noisy 25-second
recordings at once (inaccurate alignment preferred, so every job decodes at the wide beams),
several bursts in a row. Once a burst has ended the server must give back what its jobs took:
within 20 s its resident size is back within 64 MB of its size after one warm-up job, however
many threads ran jobs. A benchmark-style check on the normal build: sanitizers bring allocators
of their own.

Run as the integration tests are (same environment variables); it reuses their server harness.
"""

import concurrent.futures
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_integration_test as harness  # noqa: E402
from resource_limits_test import joined_jobs, status_bytes  # noqa: E402

BURSTS = 3
CONCURRENT_JOBS = 32
JOB_SECONDS = 25
NOISE = 0.03
SLACK_BYTES = 64 * 1024 * 1024
SETTLE_SECONDS = 20


class MemoryAfterBurstTest(harness.RunningServerTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="quorvale-burst-")
        two_sentences = sorted(n for n in os.listdir(harness.JOBS_DIR) if n.startswith("two_"))
        path, text, cls.truth = joined_jobs(two_sentences, JOB_SECONDS, cls.folder, "noisy",
                                            noise=NOISE)
        cls.request = harness.pb2.AlignmentRequest(
            path=path, text=text, prefer_inaccurate_alignment_to_no_alignment=True)

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.request.path)
        os.rmdir(cls.folder)
        super().tearDownClass()

    def resident(self):
        return status_bytes(self.server.process.pid, "VmRSS")

    def align(self, _=None):
        response = harness.call_align(self.channel, self.request)
        self.assertEqual(response.error, "")
        self.assertEqual(len(response.words), len(self.truth))
        return response

    def test_resident_size_returns_after_each_burst(self):
        self.align()
        base = self.resident()
        print("after one warm-up job: %.0f MB" % (base / 2**20))
        for burst in range(BURSTS):
            with concurrent.futures.ThreadPoolExecutor(max_workers=CONCURRENT_JOBS) as pool:
                list(pool.map(self.align, range(CONCURRENT_JOBS)))
            after = self.resident()
            deadline = time.monotonic() + SETTLE_SECONDS
            while self.resident() > base + SLACK_BYTES and time.monotonic() < deadline:
                time.sleep(0.5)
            settled = self.resident()
            print("burst %d: %.0f MB above it at the end, %.0f MB above it %.1f s later, "
                  "peak %.0f MB above it" % (
                      burst + 1, (after - base) / 2**20, (settled - base) / 2**20,
                      SETTLE_SECONDS - max(0.0, deadline - time.monotonic()),
                      (status_bytes(self.server.process.pid, "VmHWM") - base) / 2**20))
            self.assertLessEqual(settled - base, SLACK_BYTES, "after burst %d" % (burst + 1))


if __name__ == "__main__":
    sys.exit(harness.main())
