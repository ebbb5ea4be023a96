// Reply objects and their printing through the recorder's JSON text form.
#include "ActionResult.h"

#include "JsonText.h"

#include <utility>

ActionResult::ActionResult(juce::String actionWord, bool succeeded)
  : action(std::move(actionWord)), success(succeeded)
{
}

void ActionResult::addToObject(juce::DynamicObject* object) const
{
  // Subclasses call this first, so "action" and "success" lead every reply's key order.
  object->setProperty("action", action);
  object->setProperty("success", success);
}

SuccessfulActionResult::SuccessfulActionResult(const juce::String& action)
  : ActionResult(action, true)
{
}

ErrorActionResult::ErrorActionResult(const juce::String& action, juce::String failure)
  : ActionResult(action, false), reason(std::move(failure))
{
}

void ErrorActionResult::addToObject(juce::DynamicObject* object) const
{
  ActionResult::addToObject(object);
  object->setProperty("reason", reason);
}

RecordingStoppedActionResult::RecordingStoppedActionResult(bool success, const std::string& path,
                                                           const std::string& lowRatePath,
                                                           const std::string& why)
  : ActionResult("stop-recording", success),
    filePath(juce::String::fromUTF8(path.c_str())),
    lowSampleRateFilePath(juce::String::fromUTF8(lowRatePath.c_str())),
    reason(juce::String::fromUTF8(why.c_str()))
{
}

void RecordingStoppedActionResult::addToObject(juce::DynamicObject* object) const
{
  ActionResult::addToObject(object);
  object->setProperty("file_path", filePath);
  // A low-rate path is reported only when one was given; an empty path leaves the key out
  // entirely.
  if (lowSampleRateFilePath.isNotEmpty())
    object->setProperty("low_samplerate_file_path", lowSampleRateFilePath);
  // The reason is written on success too, as an empty string when none was given.
  object->setProperty("reason", reason);
}

std::string resultText(const ActionResult& result, bool pretty)
{
  // The object is reference counted; the var made from it holds another reference, so it lives
  // through the text conversion.
  juce::DynamicObject::Ptr object = new juce::DynamicObject();
  result.addToObject(object.get());
  // The flag passed is the inverse of pretty, so the reply is a compact single line unless
  // indented text is asked for.
  return JsonText::toText(juce::var(object.get()), !pretty);
}

void printResult(const ActionResult& result, bool pretty)
{
  JsonText::writeLine(resultText(result, pretty));
}
