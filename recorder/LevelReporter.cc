// The report object is made once and reused; each tick builds only the array and the text.
#include "LevelReporter.h"

#include "JsonText.h"
#include "QuorvaleRecorder.h"

LevelReporter::LevelReporter() : reportObject(new juce::DynamicObject())
{
}

LevelReporter::~LevelReporter()
{
  stopTimer();
}

std::string LevelReporter::reportText()
{
  juce::Array<juce::var> levels;
  if (currentRecorder != nullptr) {
    const auto& inputLevels = currentRecorder->mainRecorder.getInputLevels();
    for (int ch = 0; ch < inputLevels.size(); ++ch) levels.add(juce::var(inputLevels[ch]));
  }
  reportObject->setProperty("levels", juce::var(levels));
  return JsonText::toText(juce::var(reportObject.get()), true);
}

void LevelReporter::timerCallback()
{
  JsonText::writeLine(reportText());
}
