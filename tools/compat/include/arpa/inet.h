// Declared by tools/compat/posix.h, which the Windows build includes first.
#pragma once
