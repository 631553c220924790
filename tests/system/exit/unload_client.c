/* An application that loads the library at run time, loads a board and
 * unloads the library again, then loads it once more and does the same:
 * each unload shuts the machine down inside the process, which then goes on.
 *
 *   unload_client LIBRARY held      the board is still loaded at each unload
 *   unload_client LIBRARY released  the board is unloaded first
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void* Handle;
typedef Handle (*LoadDevice)(uint16_t, int32_t);
typedef void (*UnloadDevice)(Handle);

static int Round(const char* path, int release) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    LoadDevice load;
    UnloadDevice unload;
    Handle board;
    if (library == NULL) {
        fprintf(stderr, "unload_client: %s\n", dlerror());
        return 0;
    }
    load = (LoadDevice)(uintptr_t)dlsym(library, "QEDA_LoadDevice");
    unload = (UnloadDevice)(uintptr_t)dlsym(library, "QEDA_UnloadDevice");
    if (load == NULL || unload == NULL) return 0;
    board = load(0xB101, 0);
    if (board == (Handle)(intptr_t)-1) {
        fprintf(stderr, "unload_client: no board\n");
        return 0;
    }
    if (release) unload(board);
    return dlclose(library) == 0;
}

int main(int argc, char** argv) {
    int release;
    if (argc != 3) return 2;
    release = strcmp(argv[2], "released") == 0;
    if (!Round(argv[1], release) || !Round(argv[1], release)) return 1;
    return 0;
}
