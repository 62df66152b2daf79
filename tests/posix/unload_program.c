/* A program that loads the library by hand and unloads it while a thread
 * that made one call still runs:
 *   unload_program LIBRARY
 * The thread calls command_stop once and waits; the library is unloaded;
 * then the process forks, and the thread ends. Prints "unloaded 1" once the
 * library is gone from the process (0 if it stayed), "forked S" with the
 * status of the child, which ends at once (0; -N when signal N ended it),
 * and "ended" once the thread has ended. Whatever the library left for a
 * fork or for the thread's end would run in unmapped code. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int called, may_end;
static int32_t (*stop)(int32_t);

static void* call_once(void* unused) {
    (void)unused;
    stop(-1);
    pthread_mutex_lock(&guard);
    called = 1;
    pthread_cond_broadcast(&changed);
    while (!may_end) pthread_cond_wait(&changed, &guard);
    pthread_mutex_unlock(&guard);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return 2;
    *(void**)&stop = dlsym(library, "command_stop");
    if (stop == NULL) return 2;
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_once, NULL) != 0) return 3;
    pthread_mutex_lock(&guard);
    while (!called) pthread_cond_wait(&changed, &guard);
    pthread_mutex_unlock(&guard);

    if (dlclose(library) != 0) return 4;
    printf("unloaded %d\n", dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL);
    fflush(stdout);

    pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) _exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 5;
    printf("forked %d\n", WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status));
    fflush(stdout);

    pthread_mutex_lock(&guard);
    may_end = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&guard);
    pthread_join(thread, NULL);
    puts("ended");
    fflush(stdout);
    return 0;
}
