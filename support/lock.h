// Locks and events: non-recursive mutexes, auto-reset events that keep one
// signal given while nobody waits, a yield, and the process-wide lock set.
// Every operation with a result gives 0 for success and 1 for failure
// (event_wait always 0); callers do not look at them.
#pragma once

#include <pthread.h>

// One mutex; `handle` is null when creation failed, and every operation on a
// null handle returns 1.
typedef struct Mutex {
    pthread_mutex_t *handle;
} Mutex;

// An auto-reset event: `signalled` is the kept signal, consumed by one waiter.
typedef struct EventState EventState;
typedef struct Event {
    EventState *handle;
} Event;

/* API */
int mutex_create(Mutex *m, int attributes);
int mutex_destroy(Mutex *m);
int mutex_lock(Mutex *m);
int mutex_unlock(Mutex *m);
int event_create(Event *e, int attributes);
int event_destroy(Event *e);
// Unlocks m, waits for e (consuming its signal), locks m again; always 0.
int event_wait(Event *e, Mutex *m);
int event_signal(Event *e);
void thread_yield(void);
void thread_notify(long a, long b);
// Gives m (holding a handle or null) a fresh handle; an old one that nobody
// holds is closed, a held one is left open for its holder. 0 created, else 1.
int mutex_recreate(Mutex *m);
// Creates the seven global locks below, in their order; always 0.
int global_locks_create(void);

// The process-wide lock set.
extern Mutex active_ops_lock;
extern Mutex connection_lock;
extern Mutex current_time_lock;
extern Mutex entry_text_lock;
extern Mutex send_stats_lock;
extern Mutex pattern_lock;
extern Mutex access_rights_lock;

// Seconds; only directory operations refresh it, so a load reads 0.
extern int current_time;
