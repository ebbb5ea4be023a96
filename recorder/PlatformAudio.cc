// Off macOS: SIGTERM, SIGINT and SIGHUP are the platform's quit request. The signal handler
// only writes a byte to a pipe; the message loop watches the pipe and runs the quit on its
// own thread.
#include "PlatformAudio.h"

#if !JUCE_MAC
#include "simulated/SimulatedAudioDeviceType.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace PlatformAudio
{
#if JUCE_MAC

void addDeviceTypes(juce::AudioDeviceManager&)
{
}

void installQuitHandler(std::function<void()>)
{
}

#else

namespace
{
int quitPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
  const char byte = 'q';
  [[maybe_unused]] const auto written = ::write(quitPipe[1], &byte, 1);
}
}  // namespace

void addDeviceTypes(juce::AudioDeviceManager& deviceManager)
{
  deviceManager.getAvailableDeviceTypes();  // JUCE's own types first, so they are not skipped
  deviceManager.addAudioDeviceType(std::make_unique<SimulatedAudioDeviceType>());
}

void installQuitHandler(std::function<void()> onQuit)
{
  if (quitPipe[0] < 0) {
    if (::pipe(quitPipe) != 0) return;
    for (int fd : quitPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(quitPipe[1], F_SETFL, O_NONBLOCK);
  }
  juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [onQuit](int fd) {
    char drained[64];
    [[maybe_unused]] const auto count = ::read(fd, drained, sizeof drained);
    onQuit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

#endif
}  // namespace PlatformAudio
