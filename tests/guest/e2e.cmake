# End-to-end test programs: each links the mini OS's context routines and scheduler right after its entry, so that
# the test release's hooks find them at the same addresses in every program.
# No sibling calls: the interpreter follows a tail branch into the guest body of a hooked function, not its hook.
set(CVN_E2E_C_FLAGS -meabi -msdata=eabi -fno-optimize-sibling-calls)
set(CVN_E2E_OS e2e/e2e_crt0.s mini_os/context.s mini_os/sched.s mini_os/os.c)
cvn_guest_program(e2e_threads SOURCES ${CVN_E2E_OS} e2e/threads.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_dvd SOURCES ${CVN_E2E_OS} e2e/dvd.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_vi SOURCES ${CVN_E2E_OS} e2e/vi.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_gx SOURCES ${CVN_E2E_OS} e2e/gx.c C_FLAGS ${CVN_E2E_C_FLAGS})
# Also the program of the translated test release (tests/rt/testrel.cmake).
cvn_guest_program(e2e_threads_fp SOURCES ${CVN_E2E_OS} e2e/threads_fp.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_state SOURCES ${CVN_E2E_OS} e2e/state.c C_FLAGS ${CVN_E2E_C_FLAGS})
# The picture programs: the scene of e2e/picture_scene.h for a few frames, the same with only the display copies
# (the frames the graphics self-test draws into), a damaged stream before it, and many frames for the bench.
set(CVN_E2E_PICTURE ${CVN_E2E_OS} e2e/picture_draw.c)
cvn_guest_program(e2e_picture SOURCES ${CVN_E2E_PICTURE} e2e/picture.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_copies SOURCES ${CVN_E2E_PICTURE} e2e/picture.c C_FLAGS ${CVN_E2E_C_FLAGS} -DPIC_SCENE=0)
cvn_guest_program(e2e_noise SOURCES ${CVN_E2E_PICTURE} e2e/noise.c C_FLAGS ${CVN_E2E_C_FLAGS})
cvn_guest_program(e2e_picture_bench SOURCES ${CVN_E2E_PICTURE} e2e/picture.c C_FLAGS ${CVN_E2E_C_FLAGS}
                  -DPIC_FRAMES=600)
# Controller port 1 read from the serial interface's poll each retrace, its changes reported.
cvn_guest_program(e2e_pads SOURCES ${CVN_E2E_PICTURE} e2e/pads.c C_FLAGS ${CVN_E2E_C_FLAGS})
# Four one-colour RGBA8 textures standing in for the game's button prompts, drawn as quads on the picture frame.
cvn_guest_program(e2e_prompts SOURCES ${CVN_E2E_PICTURE} e2e/prompts.c C_FLAGS ${CVN_E2E_C_FLAGS})
