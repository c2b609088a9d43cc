/* A viewer application's host in ten lines: it starts the service from the installed
   shared library and waits, as the viewer does. */
#include <pomrex/pomrex.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  if (Run(0) != 0) return 1;
  puts("host: the service runs");
  fflush(stdout);
  for (;;) pause();
}
