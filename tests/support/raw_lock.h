/* The library lock's two host objects taken by hand, the way a program that
 * knows only one of them would; for the test helper. Each returns 1 once the
 * object is taken, 0 on failure. Names as the library forms them. */
#ifndef DCAXIS_TEST_RAW_LOCK_H
#define DCAXIS_TEST_RAW_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

int take_semaphore_alone(void);
int take_mark_alone(void);

#ifdef __cplusplus
}
#endif

#endif
