// Dear ImGui's build configuration for this program: its files are SDL I/O streams (kiln/core/imgui_files.cpp), so
// imgui.ini and imgui.log go through the same file layer as everything else.
#pragma once

#define IMGUI_DISABLE_DEFAULT_FILE_FUNCTIONS

// No metrics window, debug log or ID stack tool: the program shows none of them, and with them every allocation and
// free counts itself in the context, also the frees of a frozen frame's draw data on the render worker while the
// main thread builds the next frame.
#define IMGUI_DISABLE_DEBUG_TOOLS

// No demo window or style editor either: nothing shows them, and their file is the largest of the library to build.
#define IMGUI_DISABLE_DEMO_WINDOWS

struct SDL_IOStream;
typedef SDL_IOStream* ImFileHandle;
typedef unsigned long long ImU64;

ImFileHandle ImFileOpen(const char* filename, const char* mode);
bool ImFileClose(ImFileHandle file);
ImU64 ImFileGetSize(ImFileHandle file);
ImU64 ImFileRead(void* data, ImU64 size, ImU64 count, ImFileHandle file);
ImU64 ImFileWrite(const void* data, ImU64 size, ImU64 count, ImFileHandle file);
