# Save states show their outcome through the graphics bridge's toast, which calls back into the core.
target_link_libraries(rt_core PUBLIC rt_gfx)
# States are tagged with HMAC-SHA-256 from OpenSSL's libcrypto.
target_link_libraries(rt_core PRIVATE OpenSSL::Crypto)
