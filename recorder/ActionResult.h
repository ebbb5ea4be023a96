// Replies to commands: success, error and the stop report. Each reply writes its members into
// a JSON object in a fixed key order; printResult turns it into one line (or one indented text)
// on standard output.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

class ActionResult
{
public:
  ActionResult(juce::String action, bool success);
  virtual ~ActionResult() = default;

  virtual void addToObject(juce::DynamicObject* object) const;

private:
  juce::String action;
  bool success;
};

class SuccessfulActionResult : public ActionResult
{
public:
  explicit SuccessfulActionResult(const juce::String& action);
};

class ErrorActionResult : public ActionResult
{
public:
  ErrorActionResult(const juce::String& action, juce::String reason);

  void addToObject(juce::DynamicObject* object) const override;

private:
  juce::String reason;
};

class RecordingStoppedActionResult : public ActionResult
{
public:
  RecordingStoppedActionResult(bool success, const std::string& filePath,
                               const std::string& lowSampleRateFilePath, const std::string& reason);

  void addToObject(juce::DynamicObject* object) const override;

private:
  juce::String filePath;
  juce::String lowSampleRateFilePath;
  juce::String reason;
};

// The reply as text, without the final line feed (what printResult writes).
std::string resultText(const ActionResult& result, bool pretty);

void printResult(const ActionResult& result, bool pretty);
