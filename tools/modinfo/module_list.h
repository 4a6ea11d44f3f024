// The listing of one module file: descriptor, load entries, sections, undefined names,
// relocation kinds and the bytes it occupies once loaded, one line at a time.
#pragma once
#include "tools/modinfo/module_view.h"

typedef void (*LineFn)(void* context, const char* line);

// `v` must come from module_inspect with its ELF structure readable (sectionsUsable).
void module_list(const ModuleView* v, LineFn line, void* context);
