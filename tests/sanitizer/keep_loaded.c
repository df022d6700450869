/* Preloaded into the AddressSanitizer run: libraries are never unloaded, so that a leak inside a driver the
   Vulkan loader or SDL opened and closed again is still named by its library, and lsan.supp can match it. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
