/* The DLLs' exports use the cdecl convention that the headers declare, whatever the headers say:
 * each is loaded by name with GetProcAddress and called with arguments it refuses at once, and
 * the stack pointer after the call tells who removes the arguments. Under cdecl the caller does;
 * a stdcall (or fastcall) function would remove them itself. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Pushes `count` copies of `word`, calls `function` and restores the stack; the result is the
 * number of argument bytes still on the stack after the call (4 * count under cdecl), and the
 * function's result lands in *result. */
static uint32_t argumentBytesLeft(FARPROC function, uint32_t count, uint32_t word,
                                  uint32_t* result) {
    uint32_t left;
    __asm__ volatile(
        "movl %%esp, %%ebx\n\t"
        "1:\n\t"
        "pushl %%edi\n\t"
        "loop 1b\n\t"
        "call *%%esi\n\t"
        "movl %%esp, %%edx\n\t"
        "movl %%ebx, %%esp\n\t"
        "subl %%edx, %%ebx\n\t"
        : "=&b"(left), "+c"(count), "=a"(*result)
        : "S"(function), "D"(word)
        : "edx", "memory", "cc");
    return left;
}

/* An export and arguments it turns down without touching anything: null handles, bad ports. */
struct Call {
    const char* dll;
    const char* name;
    uint32_t count;
    uint32_t word;
    int freeResult; /* the result is text that the caller releases */
};

static const struct Call calls[] = {
    {"quorlin-client.dll", "quorlinConnect", 4, 0, 0},
    {"quorlin-client.dll", "quorlinSend", 5, 0, 0},
    {"quorlin-client.dll", "quorlinReceive", 5, 0, 0},
    {"quorlin-client.dll", "quorlinFinish", 2, 0, 0},
    {"quorlin-client.dll", "quorlinClose", 1, 0, 0},
    {"quorlin-client.dll", "quorlinRequest", 10, 0, 0},
    {"quorlin-client.dll", "quorlinStatusText", 1, 0, 0},
    {"quorlin.dll", "launchLogServer", 2, 0xFFFFFFFFu, 0}, /* port -1: refused at once */
    {"quorlin.dll", "shutdownLogServer", 1, 0, 0},
    {"quorlin.dll", "getLogServerPort", 1, 0, 0},
    {"quorlin.dll", "getLogServerAddr", 1, 0, 1},
};

int main(void) {
    int failures = 0;
    size_t i;
    for (i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
        const struct Call* call = &calls[i];
        HMODULE dll = LoadLibraryA(call->dll);
        FARPROC function = dll == NULL ? NULL : GetProcAddress(dll, call->name);
        uint32_t result = 0, left;
        if (function == NULL) {
            fprintf(stderr, "win_calling_convention: %s has no export %s\n", call->dll, call->name);
            ++failures;
            continue;
        }
        left = argumentBytesLeft(function, call->count, call->word, &result);
        if (left != 4 * call->count) {
            fprintf(stderr,
                    "win_calling_convention: %s!%s removed %u of its %u argument bytes itself: "
                    "not cdecl\n",
                    call->dll, call->name, (unsigned)(4 * call->count - left),
                    (unsigned)(4 * call->count));
            ++failures;
        }
        if (call->freeResult) free((void*)(uintptr_t)result);
    }
    if (failures == 0) printf("win_calling_convention: every export is cdecl\n");
    return failures == 0 ? 0 : 1;
}
