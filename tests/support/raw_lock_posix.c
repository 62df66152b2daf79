/*
 * Takes either a named semaphore or an flock on a file in /dev/shm, both named per effective user,
 * and waits as long as that needs.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/raw_lock.h"

#define LOCK_NAME "whwxwE56R81F17BRR7079XAEHY5U"

int take_semaphore_alone(void) {
    char name[128];
    snprintf(name, sizeof name, "/%s.%lu", LOCK_NAME, (unsigned long)geteuid());
    sem_t* semaphore = sem_open(name, O_CREAT, 0600, 1);
    return semaphore != SEM_FAILED && sem_wait(semaphore) == 0;
}

int take_mark_alone(void) {
    char path[160];
    snprintf(path, sizeof path, "/dev/shm/%s.%lu.holder", LOCK_NAME, (unsigned long)geteuid());
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    /* The descriptor is left open on purpose, because closing it would drop the flock. */
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
}
