/* Guest threads on the mini OS, booted from a disc: two threads that yield to each other and a spinner that only
   the decrementer preempts. */
#include "e2e/threads_run.h"

int main(void) { return runThreads(yielder); }
