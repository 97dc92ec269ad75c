/* A stand-in for a plugin of the HDF5 library: a shared object that leaves a
 * mark whenever it is loaded. Its constructor, which the dynamic loader runs
 * as it opens the object, appends one line to the file that the environment
 * variable KORVALIN_PLUGIN_MARK names. The name (lib....so) is one the
 * library takes for a plugin when it looks through its plugin path. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
    const char* path = getenv("KORVALIN_PLUGIN_MARK");
    if (path == NULL) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    static const char line[] = "loaded\n";
    ssize_t written = write(fd, line, sizeof line - 1);
    (void)written;
    close(fd);
}
