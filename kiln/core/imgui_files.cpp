// Dear ImGui's file functions over SDL I/O streams (the library is built without its own, see imgui_config.h).
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL3/SDL.h>

namespace {

// Moves size x count bytes in as many calls as it takes; stops at the first call that moves nothing.
template <typename Buffer, typename Step>
ImU64 transfer(Buffer* data, ImU64 size, ImU64 count, SDL_IOStream* stream, Step step) {
    if (data == nullptr || stream == nullptr || size == 0 || count == 0) return 0;
    if (count > ~ImU64{0} / size) return 0;
    const ImU64 total = size * count;
    ImU64 moved = 0;
    while (moved < total) {
        const size_t n = step(stream, data + moved, static_cast<size_t>(total - moved));
        if (n == 0) break;
        moved += n;
    }
    return moved / size;
}

}  // namespace

ImFileHandle ImFileOpen(const char* filename, const char* mode) {
    if (filename == nullptr || mode == nullptr) return nullptr;
    return SDL_IOFromFile(filename, mode);
}

bool ImFileClose(ImFileHandle file) { return file == nullptr || SDL_CloseIO(file); }

ImU64 ImFileGetSize(ImFileHandle file) {
    if (file == nullptr) return static_cast<ImU64>(-1);
    const Sint64 size = SDL_GetIOSize(file);
    return size < 0 ? static_cast<ImU64>(-1) : static_cast<ImU64>(size);
}

ImU64 ImFileRead(void* data, ImU64 size, ImU64 count, ImFileHandle file) {
    return transfer(static_cast<unsigned char*>(data), size, count, file,
                    [](SDL_IOStream* s, unsigned char* p, size_t n) { return SDL_ReadIO(s, p, n); });
}

ImU64 ImFileWrite(const void* data, ImU64 size, ImU64 count, ImFileHandle file) {
    return transfer(static_cast<const unsigned char*>(data), size, count, file,
                    [](SDL_IOStream* s, const unsigned char* p, size_t n) { return SDL_WriteIO(s, p, n); });
}
