// The process-wide data directory: set once at start-up, then read by the model store when it
// composes the paths of the model files.
#pragma once

#include <string>

namespace QuorvaleTextAudioAlignment {

class ExternalDataDirectory {
 public:
  // The directory string, created empty on first use; writable by start-up code.
  static std::string &getInstance();

  ExternalDataDirectory() = delete;
};

}  // namespace QuorvaleTextAudioAlignment
