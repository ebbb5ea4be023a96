// The job record: defaults of a new job, what each constructor sets, and the transcript
// normalisation (typographic quotes, the cut at NUL, invalid UTF-8 refused).
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "engine/Aligner.h"
#include "engine/ExternalDataDirectory.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

// Checks the fields a job holds before any run, so each constructor check below only has to assert
// its own arguments. A new job starts with lowScore and attemptPartialAlignment set. Its score
// starts at the smallest positive normal double, not at zero or the most negative value.
void ExpectFreshRunState(const Aligner &job) {
  EXPECT_EQ(job.offset, 0.0);
  EXPECT_EQ(job.duration, 0.0);
  EXPECT_TRUE(job.words.empty());
  EXPECT_EQ(job.score, 2.2250738585072014e-308);
  EXPECT_FALSE(job.alignmentFailed);
  EXPECT_TRUE(job.lowScore);
  EXPECT_FALSE(job.finalStateNotReached);
  EXPECT_TRUE(job.attemptPartialAlignment);
  EXPECT_FALSE(job.preferInaccurateAlignmentToNoAlignment);
  EXPECT_TRUE(job.error.empty());
}

TEST(AlignerTest, ConstructorsSetTheirArgumentsAndDefaults) {
  const Aligner none;
  EXPECT_EQ(none.audioPath, "");
  EXPECT_EQ(none.transcript, "");
  EXPECT_EQ(none.audioData, nullptr);
  EXPECT_EQ(none.wordsBefore, 0);
  EXPECT_EQ(none.wordsAfter, 0);
  ExpectFreshRunState(none);

  const Aligner pathAndText("a.wav", "hello world");
  EXPECT_EQ(pathAndText.audioPath, "a.wav");
  EXPECT_EQ(pathAndText.transcript, "hello world");
  EXPECT_EQ(pathAndText.wordsBefore, 0);
  EXPECT_EQ(pathAndText.wordsAfter, 0);
  ExpectFreshRunState(pathAndText);

  // With double literals the four-argument form sets offset and duration. With the integers 7 and
  // 150 below it sets the context word counts instead, so the literal types choose the overload.
  const Aligner range("b.wav", "text", 2.5, 3.0);
  EXPECT_EQ(range.audioPath, "b.wav");
  EXPECT_EQ(range.offset, 2.5);
  EXPECT_EQ(range.duration, 3.0);
  EXPECT_EQ(range.wordsBefore, 0);

  const Aligner context("c.wav", "text", 7, 150);
  EXPECT_EQ(context.wordsBefore, 7);
  EXPECT_EQ(context.wordsAfter, 150);
  ExpectFreshRunState(context);

  AudioData audio{16000, 0, nullptr};
  const Aligner inMemory(&audio, "text");
  // The job keeps the given address itself, so the AudioData must outlive the job.
  EXPECT_EQ(inMemory.audioData, &audio);
  EXPECT_EQ(inMemory.audioPath, "");
  EXPECT_EQ(inMemory.transcript, "text");
  ExpectFreshRunState(inMemory);
}

TEST(AlignerTest, TranscriptNormalisation) {
  const struct {
    const char *name;
    std::string text;
    std::string transcript;
  } cases[] = {
      {"single quotes", "\u2018tis Bob\u2019s", "'tis Bob's"},
      {"double quotes", "\u201CHi,\u201D she said", "\"Hi,\" she said"},
      {"other characters stay", "caf\u00E9 \u00A0na\u00EFve \u2014 \u201Aok\u201E", "caf\u00E9 \u00A0na\u00EFve \u2014 \u201Aok\u201E"},
      {"cut at NUL", std::string("before\0after", 12), "before"},
      {"NUL first", std::string("\0x", 2), ""},
      {"empty", "", ""},
  };
  // Each case goes through both the path and the in-memory constructor, so the normalisation holds
  // whichever audio source is used.
  for (const auto &c : cases) {
    EXPECT_EQ(Aligner("a.wav", c.text).transcript, c.transcript) << c.name;
    AudioData audio{16000, 1, nullptr};
    EXPECT_EQ(Aligner(&audio, c.text).transcript, c.transcript) << c.name;
  }
  // A replaced quotation mark counts one byte in the transcript.
  const Aligner job("a.wav", "\u201CA\u201D b");
  // U+201C and U+201D take three bytes each in UTF-8, so the input is 8 bytes. After each is
  // replaced by '"' the transcript reads `"A" b`: 5 bytes, with 'b' at index 4.
  EXPECT_EQ(job.transcript.size(), 5u);
  EXPECT_EQ(job.transcript.find('b'), 4u);
}

TEST(AlignerTest, InvalidUtf8IsRefusedByTheDecoder) {
  // Each string fails UTF-8 in a different way: lead bytes cut off at the end, a byte that never
  // occurs in UTF-8, and an overlong two-byte form.
  const std::string invalid[] = {"caf\xE9", "\xFF", "ok \xC3", "\xE2\x80", "\xC0\xAF"};
  for (const std::string &text : invalid) {
    try {
      Aligner job("a.wav", text);
      // This is reached only when construction returned. The catch compares the exact message, so
      // rewording the decoder's exception fails here.
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::exception &e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-8") << text;
    }
  }
  // Bytes after a NUL are never decoded.
  EXPECT_EQ(Aligner("a.wav", std::string("ok\0\xFF", 4)).transcript, "ok");
}

}  // namespace

namespace {

TEST(AlignerTest, StartUpOperationsReachTheModelStore) {
  Aligner::setExternalDataDirectory("/some/data/directory");
  EXPECT_EQ(ExternalDataDirectory::getInstance(), "/some/data/directory");
  // A directory without models: loading fails with the store's exception.
  Aligner::setExternalDataDirectory(::testing::TempDir() + "/no-models-here");
  // This leaves the process-wide store pointed at an empty directory. Any later test in the same
  // process that needs models must set the directory again first.
  EXPECT_THROW(Aligner::prepareResources(), std::runtime_error);
}

}  // namespace
