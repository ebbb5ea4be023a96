// Request fields written to the server's log: a client must not be able to forge log lines or
// send terminal control sequences through a path or a transcript.
#pragma once

#include <string>

// `text` (UTF-8) with every control character spelled out: \n, \r and \t as such, the other
// C0 controls and DEL as \xHH, the C1 controls as \uHHHH. Everything else, the backslash
// included, is kept as it stands, so ordinary text reads as it was sent.
std::string escapeForLog(const std::string &text);
