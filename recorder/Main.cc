// Program entry: JUCE's application start-up with QuorvaleRecorderApp as the application.
#include "QuorvaleRecorderApp.h"

START_JUCE_APPLICATION(QuorvaleRecorderApp)
