// The Windows build's programs (build/windows/bin) run under wine, with wine's traps
// handled once for the whole test program: a prefix of its own, no display, and the wine
// server and wine's device process started before any test, their output sent to
// /dev/null (wine's first program starts winedevice.exe, which keeps the stderr it
// inherits open for as long as the server lives).
#pragma once
#include <string>

// Why the Windows programs cannot run here ("" when they can): wine not installed, or
// the Windows build missing.
std::string wineMissing();
// The shell words that run the Windows build's program NAME (without .exe) under wine.
std::string wineProgram(const std::string& name);
