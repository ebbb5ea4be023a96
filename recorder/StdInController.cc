// The reader waits on standard input and on a wake-up pipe together, so its destructor can
// end a wait that would otherwise last as long as the controlling process keeps the pipe open.
#include "StdInController.h"

#include <cerrno>
#include <exception>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

StdInController::StdInController() : juce::Thread("stdin monitor")
{
  // The close-on-exec flags keep both pipe ends out of any program this process later starts with
  // exec. readLine and the destructor test each end for a negative value before they use it.
  if (::pipe(wakePipe) == 0) {
    ::fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
  }
}

StdInController::~StdInController()
{
  // Listeners are removed first, so nothing is broadcast to them during teardown. The exit flag is
  // raised before the wake byte is written, so run() sees it and does not send kQuitMessage as if
  // input had ended.
  removeAllActionListeners();
  signalThreadShouldExit();
  if (wakePipe[1] >= 0) {
    const char wake = 'q';
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
  }
  // Waits without a time limit. The pipe ends are closed only afterwards, so the reader never
  // polls a descriptor that is already closed.
  stopThread(-1);
  for (int fd : wakePipe)
    if (fd >= 0) ::close(fd);
}

bool StdInController::readLine(std::string& line)
{
  for (;;) {
    // A complete line is served from bytes already buffered before any new read. For example,
    // pending "a\nb" yields "a" and keeps "b"; the line feed itself is dropped.
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      line.assign(pending, 0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    // After end of input, a last line without a line feed is still returned whole, and the next
    // call returns false.
    if (inputEnded) {
      if (pending.empty()) return false;
      line.swap(pending);
      pending.clear();
      return true;
    }

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, wakePipe[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake byte is checked before standard input, so input that has not been read when the
    // destructor runs is left behind.
    if (wakePipe[0] >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents == 0) continue;

    char chunk[4096];
    const auto count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      inputEnded = true;  // a read error counts as end of input
      pending.clear();
      continue;
    }
    if (count == 0) {
      inputEnded = true;
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(count));
  }
}

bool StdInController::handleLine(const std::string& line)
{
  if (!juce::CharPointer_UTF8::isValidString(line.data(), static_cast<int>(line.size()))) {
    std::cerr << "JSON parsing failed: the line is not valid UTF-8" << std::endl;
    return false;
  }
  const auto text = juce::String::fromUTF8(line.data(), static_cast<int>(line.size()));
  juce::var parsed;
  const auto result = juce::JSON::parse(text, parsed);
  if (result.failed()) {
    std::cerr << "JSON parsing failed: " << result.getErrorMessage() << std::endl;
    return false;
  }
  bool quit = false;
  if (const auto* object = parsed.getDynamicObject())
    quit = object->hasProperty("action") && object->getProperty("action").toString() == "quit";
  sendActionMessage(text);
  return quit;
}

void StdInController::run()
{
  try {
    std::string line;
    bool quit = false;
    while (!quit) {
      if (!readLine(line)) {
        if (!threadShouldExit()) sendActionMessage(kQuitMessage);
        return;
      }
      quit = handleLine(line);
    }
  } catch (const std::exception& e) {
    std::cerr << "Exception in StdInController: " << e.what() << ". Controller is dead.\n" << std::flush;
  }
}
