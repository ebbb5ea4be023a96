#!/usr/bin/env python3
"""Pronunciation prediction against the other jobs of quorvale-alignment-server: while one
request predicts 3000 made-up words of 48 letters (seconds of work), ordinary requests of known
words go on being answered as fast as on an idle server, because prediction does not hold the
lexicon lock that every job takes to build its graph. A benchmark-style check: the bound is a
generous one for a loaded two-core machine; an ordinary request that had to wait for the
predictions would take as long as they do.

Run as the integration tests are (same environment variables); it reuses their server harness.
"""

import concurrent.futures
import os
import random
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_integration_test as harness  # noqa: E402

NEW_WORDS = 3000
NEW_WORD_LETTERS = 48
# An ordinary job takes well under a tenth of a second on an idle machine.
ORDINARY_ANSWER_SECONDS = 1.0
# Every job needs a frame per word, so the predicting request gets a window of more frames.
PREDICTING_WINDOW_SECONDS = 35
ORDINARY_JOB = "two_01"
# The share of the predicting time, from its start, in which ordinary jobs are judged: the rest
# leaves room for the uncertainty of its estimate.
PREDICTIONS_JUDGED = 0.8


def made_up_words(count, letters, seed):
    chosen = random.Random(seed)
    words = set()
    while len(words) < count:
        words.add("".join(chosen.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(letters)))
    return sorted(words)


def write_quiet_noise(path, seconds):
    noise = random.Random(5)
    samples = bytearray()
    for _ in range(seconds * 16000):
        samples += noise.randint(-64, 64).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(bytes(samples))


class LexiconLockTest(harness.RunningServerTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="quorvale-lexicon-lock-")
        cls.ordinary = harness.reference_job(ORDINARY_JOB)
        # Warm up: the first job touches the models and the allocator's arenas.
        harness.call_align(cls.channel, cls.ordinary)

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(cls.folder):
            os.unlink(os.path.join(cls.folder, name))
        os.rmdir(cls.folder)
        super().tearDownClass()

    def ordinary_jobs_alongside(self, request):
        """Sends `request` and, from when the server has logged it until it is answered, ordinary
        jobs one after another. Returns the seconds `request` took and the start (seconds after
        `request` was sent) and answer time of every ordinary job."""
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            sent = time.monotonic()
            answer = pool.submit(harness.call_align, self.channel, request)
            self.assertIsNotNone(self.server.wait_for_stdout(
                lambda line: line == "Received job: " + request.path, 60), "not logged")
            while not answer.done():
                start = time.monotonic()
                response = harness.call_align(self.channel, self.ordinary)
                jobs.append((start - sent, time.monotonic() - start))
                self.assertEqual(response.error, "")
                self.assertEqual(len(response.words), len(self.ordinary.text.split()))
            took = time.monotonic() - sent
            answer.result()  # answered, whatever the noise gave
        return took, jobs

    def test_ordinary_jobs_are_not_held_up_while_another_job_predicts(self):
        # The same request twice: first all its words are new, then all are known. The second
        # does all the first did but predict, so the first predicted for about the difference
        # in their times. Later steps of so large a job take the lexicon lock for a few tenths
        # of a second, and its first steps take little time: only ordinary jobs started well
        # within the predictions are judged.
        text = " ".join(made_up_words(NEW_WORDS, NEW_WORD_LETTERS, seed=7))
        paths = [os.path.join(self.folder, "predicting-%d.wav" % i) for i in (1, 2)]
        write_quiet_noise(paths[0], PREDICTING_WINDOW_SECONDS)
        os.link(paths[0], paths[1])
        predicting, jobs = self.ordinary_jobs_alongside(
            harness.pb2.AlignmentRequest(path=paths[0], text=text))
        known, _ = self.ordinary_jobs_alongside(
            harness.pb2.AlignmentRequest(path=paths[1], text=text))
        predictions_end = PREDICTIONS_JUDGED * (predicting - known)
        judged = [took for start, took in jobs if start < predictions_end]

        print("request predicting %.1f s, the same with its words known %.1f s; %d ordinary jobs "
              "started in the first %.1f s, slowest %.2f s (of all %d: %.2f s)"
              % (predicting, known, len(judged), predictions_end, max(judged or [0]), len(jobs),
                 max(took for _, took in jobs)))
        self.assertLess(max(judged, default=0.0), ORDINARY_ANSWER_SECONDS)
        # Predictions take seconds, ordinary jobs hundredths: many must have met them.
        self.assertGreaterEqual(len(judged), 5)


if __name__ == "__main__":
    sys.exit(harness.main())
