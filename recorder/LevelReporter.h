// The timer that prints the main recorder's input levels as {"levels": [...]} on standard
// output, always on one line, while a recorder pair exists.
#pragma once

#include <juce_events/juce_events.h>

#include <string>

class QuorvaleRecorder;

class LevelReporter : public juce::Timer
{
public:
  LevelReporter();
  ~LevelReporter() override;

  void timerCallback() override;

  // The report text for the current pair, without the line feed.
  std::string reportText();

  QuorvaleRecorder* currentRecorder = nullptr;

private:
  juce::DynamicObject::Ptr reportObject;
};
