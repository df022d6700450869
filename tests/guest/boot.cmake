# Boot test programs: they return from their entry point and call OS library functions at fixed addresses,
# which the interpreter test release binds to the runtime's hooks.
cvn_guest_program(boot_hello SOURCES boot/crt0.s boot/hello.c)
cvn_guest_program(boot_halt SOURCES boot/crt0.s boot/halt.c)
