// Locks and events on POSIX threads. A Mutex is an error-checking pthread
// mutex (so a bad unlock reports failure instead of corrupting it); an Event
// is a condition variable with a kept flag that one waiter consumes.
#include "support/lock.h"

#include <sched.h>
#include <stdlib.h>

#include <vector>

// Wraps heap-allocated pthread objects behind handles that are null until creation succeeds and
// null again after destruction. A waiter gives up its Mutex, sleeps on the event's own guard until
// signalled is set, clears it and takes the Mutex back; event_signal sets the flag under that same
// guard. Creation comes before use and is not repeated on a live handle except through
// mutex_recreate, which deals with the old one first.
struct EventState {
    pthread_mutex_t guard;
    pthread_cond_t changed;
    int signalled;  // kept signal; several signals count as one
};

Mutex active_ops_lock;
Mutex connection_lock;
Mutex current_time_lock;
Mutex entry_text_lock;
Mutex send_stats_lock;
Mutex pattern_lock;
Mutex access_rights_lock;

int current_time;

int mutex_create(Mutex *m, int attributes) {
    (void)attributes;
    m->handle = nullptr;
    pthread_mutex_t *handle = (pthread_mutex_t *)malloc(sizeof *handle);
    if (handle == nullptr)
        return 1;
    pthread_mutexattr_t attr;
    int failed = pthread_mutexattr_init(&attr) != 0;
    if (!failed) {
        // With this type a second lock by the owning thread returns an error at once instead of
        // deadlocking, so mutex_lock gives 1 there.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        failed = pthread_mutex_init(handle, &attr) != 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (failed) {
        free(handle);
        return 1;
    }
    m->handle = handle;
    return 0;
}

int mutex_destroy(Mutex *m) {
    if (m->handle == nullptr)
        return 1;
    // When the destroy is refused, as it can be for a mutex still held, nothing is freed and the
    // handle stays usable.
    if (pthread_mutex_destroy(m->handle) != 0)
        return 1;
    free(m->handle);
    m->handle = nullptr;
    return 0;
}

int mutex_lock(Mutex *m) {
    if (m->handle == nullptr)
        return 1;
    return pthread_mutex_lock(m->handle) == 0 ? 0 : 1;
}

int mutex_unlock(Mutex *m) {
    if (m->handle == nullptr)
        return 1;
    return pthread_mutex_unlock(m->handle) == 0 ? 0 : 1;
}

int event_create(Event *e, int attributes) {
    (void)attributes;
    e->handle = nullptr;
    EventState *state = (EventState *)malloc(sizeof *state);
    if (state == nullptr)
        return 1;
    if (pthread_mutex_init(&state->guard, nullptr) != 0) {
        free(state);
        return 1;
    }
    if (pthread_cond_init(&state->changed, nullptr) != 0) {
        pthread_mutex_destroy(&state->guard);
        free(state);
        return 1;
    }
    state->signalled = 0;
    e->handle = state;
    return 0;
}

int event_destroy(Event *e) {
    EventState *state = e->handle;
    if (state == nullptr)
        return 1;
    if (pthread_cond_destroy(&state->changed) != 0)
        return 1;
    pthread_mutex_destroy(&state->guard);
    free(state);
    e->handle = nullptr;
    return 0;
}

int event_wait(Event *e, Mutex *m) {
    // m is released before guard is taken, so a signal can arrive in between. It is not lost:
    // signalled stays 1 and the loop below then skips the sleep.
    mutex_unlock(m);
    EventState *state = e->handle;
    // A missing event would never be signalled: do not wait for it.
    if (state != nullptr) {
        pthread_mutex_lock(&state->guard);
        // pthread_cond_wait may return without a signal, and another waiter may have consumed the
        // flag first, so the flag is tested again after each wake-up.
        while (!state->signalled)
            pthread_cond_wait(&state->changed, &state->guard);
        state->signalled = 0;
        pthread_mutex_unlock(&state->guard);
    }
    mutex_lock(m);
    return 0;
}

int event_signal(Event *e) {
    EventState *state = e->handle;
    if (state == nullptr)
        return 1;
    if (pthread_mutex_lock(&state->guard) != 0)
        return 1;
    state->signalled = 1;
    int failed = pthread_cond_signal(&state->changed) != 0;
    pthread_mutex_unlock(&state->guard);
    return failed;
}

void thread_yield(void) { sched_yield(); }

void thread_notify(long a, long b) {
    (void)a;
    (void)b;
}

int mutex_recreate(Mutex *m) {
    // Handles still held somewhere stay open, and reachable, for good.
    static std::vector<pthread_mutex_t *> retired;
    pthread_mutex_t *old = m->handle;
    if (old != nullptr) {
        // A successful trylock shows that no thread, this one included, holds the mutex. It is
        // unlocked again because destroying a locked mutex is undefined.
        if (pthread_mutex_trylock(old) == 0) {
            pthread_mutex_unlock(old);
            pthread_mutex_destroy(old);
            free(old);
        } else {
            retired.push_back(old);
        }
    }
    return mutex_create(m, 0);
}

// Goes through mutex_recreate so that it can be called again; on the first call the
// zero-initialized globals hold null handles and nothing is destroyed.
int global_locks_create(void) {
    mutex_recreate(&active_ops_lock);
    mutex_recreate(&connection_lock);
    mutex_recreate(&current_time_lock);
    mutex_recreate(&entry_text_lock);
    mutex_recreate(&send_stats_lock);
    mutex_recreate(&pattern_lock);
    mutex_recreate(&access_rights_lock);
    return 0;
}
