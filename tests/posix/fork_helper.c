/* A program that forks while one of its threads holds the library lock, for
 * the fork tests. It forks from a program of its own, not from the test,
 * because a child forked beside the test's many threads may find their locks
 * (the sanitizers' allocator among them) taken for ever.
 *   fork_helper exit-child HELD OTHER
 *       opens both ports and says "opened"; a thread sends "stop" to HELD
 *       (the test keeps that controller slow). At a line on standard input a
 *       child is forked that ends by exit(), so that the library unloads in
 *       it; then "child S" with its exit status (-1: it did not end by
 *       itself), and a second thread sends "stop" to OTHER. Last "holder R"
 *       and "second R" with the two results.
 *   fork_helper outlive HELD
 *       opens the port and says "opened"; a thread sends "stop" to it (the
 *       test keeps that controller silent). At a line on standard input a
 *       child is forked that lives until standard input ends; then "forked",
 *       and this program waits to be killed.
 *   fork_helper reopen PATH
 *       opens the port, forks a child that never uses the library and lives
 *       until standard input ends, closes the port and opens it again; says
 *       "reopened 1" if that open succeeded (else "reopened 0"), then waits
 *       for the child.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dcaxis.h"

struct stop_call {
    int32_t device;
    int32_t result;
};

static void* send_stop(void* call) {
    struct stop_call* c = call;
    c->result = command_stop(c->device);
    return NULL;
}

static void say(const char* text, int value) {
    printf("%s %d\n", text, value);
    fflush(stdout);
}

static int await_line(void) {
    int c;
    while ((c = getchar()) != EOF)
        if (c == '\n') return 1;
    return 0;
}

static void read_until_end_of_input(void) {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

static int exit_child(const char* held_path, const char* other_path) {
    static struct stop_call holder, second;
    holder.device = open_raw_device(held_path);
    second.device = open_raw_device(other_path);
    if (holder.device == DCAXIS_NO_DEVICE || second.device == DCAXIS_NO_DEVICE) return 2;
    puts("opened");
    fflush(stdout);
    pthread_t holder_thread, second_thread;
    if (pthread_create(&holder_thread, NULL, send_stop, &holder) != 0) return 3;
    if (!await_line()) return 4;

    const pid_t child = fork();
    if (child == 0) exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 5;
    say("child", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    if (pthread_create(&second_thread, NULL, send_stop, &second) != 0) return 3;
    pthread_join(holder_thread, NULL);
    pthread_join(second_thread, NULL);
    say("holder", holder.result);
    say("second", second.result);
    close_device(holder.device);
    close_device(second.device);
    return 0;
}

static int outlive(const char* held_path) {
    static struct stop_call holder;
    holder.device = open_raw_device(held_path);
    if (holder.device == DCAXIS_NO_DEVICE) return 2;
    puts("opened");
    fflush(stdout);
    pthread_t holder_thread;
    if (pthread_create(&holder_thread, NULL, send_stop, &holder) != 0) return 3;
    if (!await_line()) return 4;

    const pid_t child = fork();
    if (child == 0) {
        read_until_end_of_input();
        _exit(0);
    }
    if (child < 0) return 5;
    puts("forked");
    fflush(stdout);
    for (;;) pause();
}

static int reopen(const char* path) {
    int32_t device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return 2;
    const pid_t child = fork();
    if (child == 0) {
        read_until_end_of_input();
        _exit(0);
    }
    if (child < 0) return 5;
    if (close_device(device) != DCAXIS_OK) return 6;
    device = open_raw_device(path);
    say("reopened", device != DCAXIS_NO_DEVICE);
    if (device != DCAXIS_NO_DEVICE) close_device(device);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "reopen") == 0) return reopen(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "exit-child") == 0) return exit_child(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "outlive") == 0) return outlive(argv[2]);
    return 1;
}
