// Set-up of a load that gathers index keys only: the fields the keys, the
// tables and their spills read (budget, group size, memory count, pool),
// and nothing of the passes.
#include "quick/index_load.h"

#include <algorithm>

#include "config/backend.h"

QuickLoad *quick_index_load_start(Backend *be, int jobs)
{
    QuickLoad *load = new QuickLoad();
    load->be = be;
    load->li = (LdbmInfo *)be->private_data;
    load->jobs = jobs;
    load->gather = 1;
    quick_memory_plan(load, quick_budget_from_environment());
    load->pool = quick_pool_start(jobs);
    // As in the quick load: a type's keys in parts, gathered side by side.
    load->type_parts = std::min(jobs, (int)QUICK_TYPE_PARTS);
    load->spool.fd = -1;
    load->li->defer_syncs = 1;
    return load;
}

void quick_index_load_stop(QuickLoad *load)
{
    quick_pool_stop(load->pool);
    load->pool = nullptr;
}
