/* A client program for what the library does outside a test's own process:
 *   client_program poll-at-exit PATH   a second thread polls the status of PATH
 *                                      while main returns; prints
 *                                      "calls N failures F" once the exit
 *                                      handlers have run with the thread inside
 *   client_program close-own           close_device() on its own standard
 *                                      input, standard error and a file; prints
 *                                      "DESCRIPTOR RESULT OPEN" for each
 *   client_program crowded PATH        opens PATH and says "opened"; at a line
 *                                      on standard input it uses up every
 *                                      descriptor it may have, sends "stop"
 *                                      from a new thread, and says "done R"
 *                                      with the result
 *   client_program loaded-crowded PATH started with every descriptor but one
 *                                      taken (the library loaded so): closes
 *                                      them, says "loaded", and at a line on
 *                                      standard input sends "stop" to PATH
 *                                      and says "done R"
 *   client_program crowded-until-waiting PATH
 *                                      as crowded, but once the library has
 *                                      said that it waits for a lock file it
 *                                      cannot open, gives the descriptors
 *                                      back; says "crowded" when they are all
 *                                      taken, "done R" at the end
 *   client_program stop-at-line PATH   opens PATH and says "opened PID" with
 *                                      its process number (for a test that
 *                                      watches it wait); at a line on standard
 *                                      input sends "stop" and says "done R"
 *   client_program count-system-calls  makes 100 calls that fail before any
 *                                      port is touched (command_stop(-1))
 *                                      with every system call but write and
 *                                      the exit trapped; prints "system
 *                                      calls N first S": how many were made
 *                                      and the number of the first (-1: none)
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dcaxis.h"

static int32_t device = DCAXIS_NO_DEVICE;
static pthread_t poller;
static atomic_int calls, failures;
static atomic_bool stopping;

static void* poll_status(void* unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        status_t status;
        if (get_status(device, &status) != DCAXIS_OK) atomic_fetch_add(&failures, 1);
        atomic_fetch_add(&calls, 1);
    }
    return NULL;
}

/* Registered before the library's first call, so it runs after the exit
 * handlers that call registered (the library's statics among them) and before
 * the library is unloaded. The thread must have made calls in between. */
static void after_exit_handlers(void) {
    const int seen = atomic_load(&calls);
    while (atomic_load(&calls) < seen + 3) {
    }
    atomic_store(&stopping, 1);
    pthread_join(poller, NULL);
    printf("calls %d failures %d\n", atomic_load(&calls), atomic_load(&failures));
    fflush(stdout);
}

static int poll_at_exit(const char* path) {
    if (atexit(after_exit_handlers) != 0) return 3;
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    if (pthread_create(&poller, NULL, poll_status, NULL) != 0) return 3;
    while (atomic_load(&calls) < 1) {
    }
    return 0; /* the poller is still running */
}

static int close_own(void) {
    FILE* file = tmpfile();
    if (file == NULL) return 3;
    const int descriptors[] = {0, 2, fileno(file)};
    for (int i = 0; i < 3; ++i) {
        const int32_t result = close_device(descriptors[i]);
        struct stat info;
        printf("%d %d %d\n", descriptors[i], (int)result, fstat(descriptors[i], &info) == 0);
    }
    fflush(stdout);
    return 0;
}

static void* send_stop(void* result) {
    *(int32_t*)result = command_stop(device);
    return NULL;
}

static int crowded(const char* path) {
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    puts("opened");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    const struct rlimit few = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
    while (dup(0) >= 0) {
    }
    int32_t result = 99;
    pthread_t thread;
    if (pthread_create(&thread, NULL, send_stop, &result) != 0) return 3;
    pthread_join(thread, NULL);
    printf("done %d\n", (int)result);
    fflush(stdout);
    return 0;
}

static int stop_at_line(const char* path) {
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    printf("opened %ld\n", (long)getpid());
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    printf("done %d\n", (int)command_stop(device));
    fflush(stdout);
    close_device(device);
    return 0;
}

static int loaded_crowded(const char* path) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    for (int fd = 3; fd < (int)limit.rlim_cur; ++fd) close(fd);
    puts("loaded");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    printf("done %d\n", (int)command_stop(device));
    fflush(stdout);
    close_device(device);
    return 0;
}

/* What the library writes on standard error goes through a pipe, read here
 * and passed on, so that the program learns when a line has come. */
static int real_stderr = -1;
static atomic_int saw_waiting_line;

static void* pass_errors_on(void* pipe_end) {
    const int fd = *(int*)pipe_end;
    char text[4096];
    size_t kept = 0;
    ssize_t got;
    while ((got = read(fd, text + kept, sizeof text - 1 - kept)) > 0) {
        if (write(real_stderr, text + kept, (size_t)got) != got) break;
        kept += (size_t)got;
        text[kept] = '\0';
        if (strstr(text, "waiting until it can") != NULL) atomic_store(&saw_waiting_line, 1);
        if (kept > sizeof text / 2) { /* keep the last part, where a line may be cut */
            memmove(text, text + kept - 256, 256);
            kept = 256;
        }
    }
    return NULL;
}

static int crowded_until_waiting(const char* path) {
    device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    puts("opened");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    int errors[2];
    real_stderr = dup(2);
    if (real_stderr < 0 || pipe(errors) != 0 || dup2(errors[1], 2) < 0) return 3;
    close(errors[1]);
    pthread_t passer;
    if (pthread_create(&passer, NULL, pass_errors_on, &errors[0]) != 0) return 3;
    const struct rlimit few = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
    int taken[64], count = 0;
    while (count < 64 && (taken[count] = dup(0)) >= 0) ++count;
    int32_t result = 99;
    pthread_t thread;
    if (pthread_create(&thread, NULL, send_stop, &result) != 0) return 3;
    puts("crowded");
    fflush(stdout);
    for (int waited_ms = 0; !atomic_load(&saw_waiting_line) && waited_ms < 30000; ++waited_ms) usleep(1000);
    while (count > 0) close(taken[--count]);
    pthread_join(thread, NULL);
    fflush(stderr);
    dup2(real_stderr, 2); /* the pipe's last writer: its reader ends */
    pthread_join(passer, NULL);
    printf("done %d\n", (int)result);
    fflush(stdout);
    return 0;
}

static volatile sig_atomic_t system_calls;
static volatile int first_system_call = -1;

static void on_trapped_call(int signal, siginfo_t* info, void* context) {
    (void)signal;
    (void)context;
    if (system_calls++ == 0) first_system_call = info->si_syscall;
}

static int count_system_calls(void) {
    if (command_stop(-1) != DCAXIS_FAILED) return 2; /* the first call sets up what a thread keeps */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_trapped_call;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, NULL) != 0) return 3;
    struct sock_filter allowed[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof allowed / sizeof allowed[0], allowed};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return 3;
    int refused = 0;
    for (int i = 0; i < 100; ++i) refused += command_stop(-1) == DCAXIS_FAILED;
    char line[80];
    const int length = snprintf(line, sizeof line, "system calls %d first %d refused %d\n", (int)system_calls,
                                first_system_call, refused);
    /* Straight to the system call: a sanitizer's _exit makes others first. */
    syscall(SYS_exit_group, write(1, line, (size_t)length) == length ? 0 : 4);
    return 4;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "crowded") == 0) return crowded(argv[2]);
    if (argc == 3 && strcmp(argv[1], "loaded-crowded") == 0) return loaded_crowded(argv[2]);
    if (argc == 3 && strcmp(argv[1], "crowded-until-waiting") == 0) return crowded_until_waiting(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stop-at-line") == 0) return stop_at_line(argv[2]);
    if (argc == 2 && strcmp(argv[1], "count-system-calls") == 0) return count_system_calls();
    if (argc == 3 && strcmp(argv[1], "poll-at-exit") == 0) return poll_at_exit(argv[2]);
    if (argc == 2 && strcmp(argv[1], "close-own") == 0) return close_own();
    return 1;
}
