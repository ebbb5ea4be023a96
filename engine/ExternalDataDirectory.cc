// Function-local static: initialised thread-safely on first use, lives until exit.
#include "engine/ExternalDataDirectory.h"

namespace QuorvaleTextAudioAlignment {

std::string &ExternalDataDirectory::getInstance() {
  static std::string directory;
  return directory;
}

}  // namespace QuorvaleTextAudioAlignment
