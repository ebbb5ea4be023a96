// The "stdin monitor" thread: reads standard input line by line, drops lines that are not JSON
// (with a diagnostic on standard error), and forwards every other line unchanged to the
// application on the message thread. End of input forwards a quit command of its own.
#pragma once

#include <juce_events/juce_events.h>

#include <string>

class StdInController : public juce::Thread, public juce::ActionBroadcaster
{
public:
  StdInController();
  // Interrupts a read that is still waiting, so the program can end while the controlling
  // process keeps standard input open.
  ~StdInController() override;

  void run() override;

  static constexpr const char* kQuitMessage = "{ \"action\": \"quit\" }";

  // Handles one line as the reader does; returns true when the line is the quit command.
  // Exposed for the tests, which feed lines without a thread.
  bool handleLine(const std::string& line);

private:
  // Reads the next line into `line`; false at end of input, on a read error or when woken.
  bool readLine(std::string& line);

  int wakePipe[2] = {-1, -1};
  std::string pending;  // bytes read past the last line feed
  bool inputEnded = false;
};
