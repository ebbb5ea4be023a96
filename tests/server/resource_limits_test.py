#!/usr/bin/env python3
"""Resource bounds of quorvale-alignment-server against hostile but well-formed requests: a
made-up word of thousands of letters, WAV headers relabelled to 3 and 8 Hz, a transcript of
almost 4 MB and one of more words than its window has frames, a sparse 2 GB WAV file with a
3-second window, a FIFO as the audio path, the longest window the server takes of noise at
48 kHz against the most words it takes with every retry and partial alignment allowed, and the
longest window at the highest rate; and what long and noisy recordings must get: twenty minutes
of speech with its transcript under every setting of the two switches, and noisy recordings of
half a minute and a minute, whose every word must align with the wider beams. Each must be
answered within a generous time, and the server's peak resident memory must stay within its
idle size plus 512 MB. A benchmark-style check: the limits are generous bounds for a loaded
machine, not speed goals.

Run as the integration tests are (same environment variables); it reuses their server harness.
"""

import array
import os
import random
import struct
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_integration_test as harness  # noqa: E402

MEMORY_BUDGET_BYTES = 512 * 1024 * 1024
# The server's allocator hands freed pages back about a second after their last use; a request's
# peak is measured from a resident size within this much of the idle one.
SETTLE_SECONDS = 3
SETTLED_BYTES = 16 * 1024 * 1024
# Far above what each request takes on an idle machine (well under a second, twenty minutes of
# speech about ten, the longest windows of noise up to a few minutes), far below what each took
# before it was bounded. A job may use as much processing time as its window lasts, so the
# longest window's bound is that and a half again for a loaded machine.
ANSWER_SECONDS = 30
LONG_SPEECH_ANSWER_SECONDS = 120
LONGEST_WINDOW_ANSWER_SECONDS = 1800
LONGEST_WINDOW_SECONDS = 1200
MOST_WORDS = 6000
HIGHEST_RATE = 384000

RATE_NOT_SUPPORTED = ("Audio sample rate not supported. "
                      "The sample rate must be between 4000 Hz and 384000 Hz.")
TOO_MANY_WORDS = "Transcript too long. A job can align at most 6000 words."
TOOK_TOO_LONG = ("Alignment took too long. A job may use as much processing time as its time "
                 "range lasts, and at least 20 seconds; align a shorter time range or fewer words.")
CANNOT_READ = "Audio file read error. Could not read audio file."
FINAL_STATE_NOT_REACHED = (
    "Did not reach final state in the alignment graph. The transcript or audio quality may be "
    "problematic. Make sure the transcript is verbatim and the audio is sampled at at least "
    "16000 kHz.")


def status_bytes(pid, field):
    """A memory figure of process `pid` from /proc (VmRSS, VmHWM), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field + " not in /proc/%d/status" % pid)


def read_wav(path):
    with wave.open(path, "rb") as w:
        return w.getframerate(), w.readframes(w.getnframes())


def write_wav(path, rate, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def joined_jobs(names, seconds, folder, tag, noise=0.0):
    """The reference jobs `names` one after another, round and round while whole jobs fit in
    `seconds`, as one 16 kHz WAV file, with white noise (uniform within `noise` of full scale,
    fixed seed) added: its path, the transcripts joined, and the true times of the speech's words
    as (token, start, end)."""
    samples = array.array("h")
    text, truth = [], []
    for i in range(10**6):
        name = names[i % len(names)]
        folder_of_job = os.path.join(harness.JOBS_DIR, name)
        rate, frames = read_wav(os.path.join(folder_of_job, "job.wav"))
        assert rate == 16000, name
        if (len(samples) + len(frames) // 2) / 16000.0 > seconds:
            break
        offset = len(samples) / 16000.0
        with open(os.path.join(folder_of_job, "timings.words")) as f:
            for line in f:
                token, start, end = line.split()
                truth.append((token, float(start) + offset, float(end) + offset))
        with open(os.path.join(folder_of_job, "transcript.txt"), encoding="utf-8") as f:
            text.append(f.read().strip())
        samples.frombytes(frames)
    if noise:
        random_noise = random.Random(20)
        scale = noise * 32768
        for i, sample in enumerate(samples):
            samples[i] = max(-32768, min(32767, round(sample + random_noise.uniform(-scale, scale))))
    path = os.path.join(folder, tag + ".wav")
    write_wav(path, 16000, samples.tobytes())
    return path, " ".join(text), truth


def relabelled(source, rate, folder):
    """`source` with `rate` (and the byte rate to match) written into its header."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<II", data, 24, rate, 2 * rate)
    path = os.path.join(folder, "relabelled-%d.wav" % rate)
    with open(path, "wb") as f:
        f.write(data)
    return path


class ResourceLimitsTest(harness.RunningServerTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="quorvale-limits-")
        cls.job = harness.reference_job("two_01")
        # Warm up: the first job touches the models and the allocator's arenas; what it freed
        # goes back to the system about a second after.
        harness.call_align(cls.channel, cls.job)
        time.sleep(SETTLE_SECONDS)
        cls.idle = status_bytes(cls.server.process.pid, "VmRSS")

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(cls.folder):
            path = os.path.join(cls.folder, name)
            if os.path.isdir(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        os.rmdir(cls.folder)
        super().tearDownClass()

    def answer(self, request, limit=ANSWER_SECONDS, deadline=None):
        """Sends `request`; checks the answer time and the server's peak memory while it ran
        (the kernel's peak counter, reset once what earlier requests freed has gone back)."""
        pid = self.server.process.pid
        settled = time.monotonic() + SETTLE_SECONDS
        while status_bytes(pid, "VmRSS") > self.idle + SETTLED_BYTES and time.monotonic() < settled:
            time.sleep(0.1)
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        start = time.monotonic()
        response = harness.call_align(self.channel, request, timeout=deadline or 10 * limit)
        took = time.monotonic() - start
        peak = status_bytes(pid, "VmHWM")
        print("%-40s %6.2f s, peak %5.0f MB above idle %5.0f MB" % (
            self.id().rsplit(".", 1)[1][:40], took, (peak - self.idle) / 2**20, self.idle / 2**20))
        self.assertLess(took, limit)
        self.assertLess(peak - self.idle, MEMORY_BUDGET_BYTES)
        return response

    def test_made_up_word_of_thousands_of_letters(self):
        letters = "".join(random.Random(3).choice("abcdefghijklmnopqrstuvwxyz") for _ in range(3000))
        request = harness.reference_job("two_01")
        request.text = request.text + " " + letters
        response = self.answer(request)
        self.assertEqual(len(response.words), len(request.text.split()))
        self.assertEqual(response.words[-1].word, letters)

    def test_wav_headers_relabelled_to_a_few_hertz(self):
        for rate in (3, 8):
            request = harness.reference_job("two_01")
            request.path = relabelled(request.path, rate, self.folder)
            self.assertEqual(self.answer(request).error, RATE_NOT_SUPPORTED)

    def test_transcript_of_almost_four_megabytes(self):
        text = "late " * (harness.MAX_REQUEST_BYTES // 5 - 20000)
        request = harness.reference_job("two_01")
        request.text = text
        self.assertEqual(self.answer(request).error, TOO_MANY_WORDS)

    def test_more_words_than_the_window_has_frames(self):
        # The most words against a quarter of a second: failed at once, every word spread evenly.
        request = harness.reference_job("two_01", duration=0.25, attempt_partial_alignment=True)
        request.text = " ".join("Zimbrel%dx" % (i % 7) for i in range(MOST_WORDS))
        response = self.answer(request)
        self.assertEqual(len(response.words), MOST_WORDS)
        self.assertTrue(all(w.has_failed_alignment for w in response.words))
        self.assertAlmostEqual(response.words[-1].end_time, 0.25, places=5)

    def test_sparse_two_gigabyte_wav_with_a_short_window(self):
        rate, speech = read_wav(self.job.path)
        path = os.path.join(self.folder, "sparse.wav")
        data_bytes = 2 * 10**9
        offset_seconds = 500
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" +
                    struct.pack("<I", data_bytes))
            f.seek(44 + offset_seconds * rate * 2)
            f.write(speech)
            f.truncate(44 + data_bytes)
        request = harness.reference_job("two_01", offset=offset_seconds, duration=3.0)
        request.path = path
        response = self.answer(request)
        os.unlink(path)
        self.assertEqual(response.error, "")
        self.assertTrue(all(offset_seconds <= w.start_time <= offset_seconds + 3
                            for w in response.words))

    def test_fifo_as_the_audio_path(self):
        path = os.path.join(self.folder, "fifo.wav")
        os.mkfifo(path)
        request = harness.reference_job("two_01")
        request.path = path
        self.assertEqual(self.answer(request, deadline=5).error, CANNOT_READ)

    def known_words(self, count):
        with open(os.path.join(harness.DATA_DIR, "OBRTAA_Alignment_v2", "OBRTAA_words.txt")) as f:
            known = [line.split()[0] for line in f if line[0] not in "<!#"]
        chosen = random.Random(11).choices(known, k=count)
        return " ".join(w + ("." if i % 12 == 11 else "") for i, w in enumerate(chosen))

    def align_noise_of_the_longest_window(self, text, words):
        """The longest window of noise at 48 kHz against `text`, with every retry and partial
        alignment allowed: answered with the words or the budget's text."""
        path = os.path.join(self.folder, "longest-window-noise-48k.wav")
        write_wav(path, 48000, os.urandom(LONGEST_WINDOW_SECONDS * 48000 * 2))
        request = harness.pb2.AlignmentRequest(path=path, text=text, attempt_partial_alignment=True,
                                               prefer_inaccurate_alignment_to_no_alignment=True)
        response = self.answer(request, limit=LONGEST_WINDOW_ANSWER_SECONDS)
        os.unlink(path)
        if response.error:
            self.assertEqual(response.error, TOOK_TOO_LONG)
        else:
            self.assertEqual(len(response.words), words)

    def test_longest_window_of_noise_with_the_most_words_and_every_retry(self):
        # Noise holds none of the words, so no decode reaches the end: every part of a partial
        # alignment is tried, over the longest window, until the processing budget ends the job.
        self.align_noise_of_the_longest_window(self.known_words(MOST_WORDS), MOST_WORDS)

    def test_longest_window_of_noise_with_two_short_sentences(self):
        # Two words and the silence after each sentence stretched over 1200 s of noise: the
        # costliest lattice per word.
        self.align_noise_of_the_longest_window("Hello. Hello.", 2)

    def test_twenty_minutes_of_speech_with_its_transcript_under_every_switch(self):
        # The reference jobs one after another for 1200 s (about 3100 words, and a silence token
        # after every sentence): every word aligned, under each setting of the two switches; with
        # inaccurate alignment preferred the first decode already has the wider beam.
        every_job = sorted(os.listdir(harness.JOBS_DIR))
        path, text, truth = joined_jobs(every_job, LONGEST_WINDOW_SECONDS, self.folder, "speech-20-minutes")
        self.assertGreater(len(truth), 3000)
        for partial in (False, True):
            for inaccurate in (False, True):
                with self.subTest(partial=partial, inaccurate=inaccurate):
                    request = harness.pb2.AlignmentRequest(
                        path=path, text=text, attempt_partial_alignment=partial,
                        prefer_inaccurate_alignment_to_no_alignment=inaccurate)
                    response = self.answer(request, limit=LONG_SPEECH_ANSWER_SECONDS)
                    self.assertEqual(response.error, "")
                    self.assertEqual(len(response.words), len(truth))
                    self.assertFalse(any(w.has_failed_alignment for w in response.words))
        os.unlink(path)

    def test_noisy_recordings_of_half_a_minute_and_a_minute_align_every_word(self):
        # Two-sentence reference jobs in white noise, with inaccurate alignment preferred: the
        # first beam reaches no final state, a wider one does, and every word lands near its
        # true time (Kaldi's own times on the clean jobs are 13 ms from them on average).
        two_sentences = sorted(n for n in os.listdir(harness.JOBS_DIR) if n.startswith("two_"))
        for seconds in (30, 60):
            with self.subTest(seconds=seconds):
                path, text, truth = joined_jobs(two_sentences, seconds, self.folder,
                                                "noisy-%d" % seconds, noise=0.03)
                request = harness.pb2.AlignmentRequest(
                    path=path, text=text, prefer_inaccurate_alignment_to_no_alignment=True)
                response = self.answer(request)
                os.unlink(path)
                self.assertEqual(response.error, "")
                self.assertEqual([w.aligned_word for w in response.words], [t[0] for t in truth])
                self.assertFalse(any(w.has_failed_alignment for w in response.words))
                error = sum(abs(w.start_time - t[1]) + abs(w.end_time - t[2])
                            for w, t in zip(response.words, truth)) / (2 * len(truth))
                self.assertLess(error, 0.1)

    def test_longest_window_at_the_highest_rate(self):
        # 1200 s at 384 kHz is 920 MB of samples (a sparse file of silence): the window is read
        # and resampled a block at a time, so its memory is that of 16 kHz samples.
        path = os.path.join(self.folder, "longest-window-384k.wav")
        data_bytes = LONGEST_WINDOW_SECONDS * HIGHEST_RATE * 2
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 1, HIGHEST_RATE, 2 * HIGHEST_RATE, 2, 16) +
                    b"data" + struct.pack("<I", data_bytes))
            f.truncate(44 + data_bytes)
        request = harness.pb2.AlignmentRequest(path=path, text=self.known_words(20))
        response = self.answer(request, limit=LONGEST_WINDOW_ANSWER_SECONDS)
        os.unlink(path)
        if response.error:
            self.assertEqual(response.error, TOOK_TOO_LONG)
        else:
            self.assertEqual(len(response.words), 20)


if __name__ == "__main__":
    sys.exit(harness.main())
