// Noting insertions in a group, and moving a job's group into a type's. The
// flush of a group into its table is in table.cpp.
#include "quick/group.h"

#include <cstring>

// Notes each insertion as a fixed-size item in arrival order: a short key is packed into the
// item's word, while a longer or empty one keeps an offset into the group's text. A job's group
// can first be given a set of full keys to drop; its items are later appended to the receiving
// group, so takes must run in batch order.
void quick_group_add(QuickGroup *g, const char *key, size_t n, QuickStamp when)
{
    if (n >= 1 && n <= QUICK_SHORT_KEY) {
        quick_group_add_short(g, quick_short_word(key, n), n, when);
        return;
    }
    quick_group_add_hashed(g, key, n, quick_hash(key, n), when);
}

void quick_group_add_hashed(QuickGroup *g, const char *key, size_t n, uint32_t hash,
                            QuickStamp when)
{
    // An offset, not a pointer, because later appends may move the text.
    size_t at = g->text.size();
    g->text.insert(g->text.end(), key, key + n);
    g->items.push_back({(uint64_t)at, hash, (uint32_t)n, when});
}

std::shared_ptr<const QuickFullSet> quick_full_set_of(const QuickGroup *g)
{
    auto set = std::make_shared<QuickFullSet>();
    set->words = g->full;
    set->filter.assign(QUICK_FULL_FILTER_WORDS, 0);
    for (uint64_t w : g->full) {
        if (w == 0)
            continue;
        uint32_t h = quick_short_hash(w);
        // Hash 4660 sets bit 52 of filter word 72; lookups must split the hash the same way.
        set->filter[(h >> 6) % QUICK_FULL_FILTER_WORDS] |= 1ull << (h & 63);
    }
    return set;
}

void quick_group_know_full(QuickGroup *g, std::shared_ptr<const QuickFullSet> set)
{
    // Holding the set keeps the raw pointers below valid.
    g->known_full = std::move(set);
    // An empty set counts as none, since its size minus one would wrap.
    if (g->known_full == nullptr || g->known_full->words.empty()) {
        g->known_words = nullptr;
        g->known_filter = nullptr;
        g->known_mask = 0;
        return;
    }
    g->known_words = g->known_full->words.data();
    g->known_filter = g->known_full->filter.data();
    g->known_mask = g->known_full->words.size() - 1;
}

void quick_group_take(QuickGroup *g, QuickGroup *from)
{
    size_t base = g->text.size();
    g->text.insert(g->text.end(), from->text.begin(), from->text.end());
    g->items.reserve(g->items.size() + from->items.size());
    for (QuickGroupItem it : from->items) {
        if (it.length <= QUICK_SHORT_KEY) {
            if (g->full_used != 0 &&
                g->full[quick_full_place(g->full, it.word)] == it.word)
                continue;
        } else {
            // Offset 5 becomes 105 when g already held 100 bytes.
            it.word += base;
        }
        g->items.push_back(it);
    }
    // Clearing keeps the capacity, which a later keys job reuses.
    from->items.clear();
    from->text.clear();
}

void quick_group_release(QuickGroup *g)
{
    // Swapping with a temporary frees the storage, which clear() would keep.
    std::vector<QuickGroupItem>().swap(g->items);
    std::vector<char>().swap(g->text);
    std::vector<QuickGroupItem>().swap(g->sorted);
    std::vector<uint32_t>().swap(g->next);
    std::vector<uint32_t>().swap(g->starts);
    std::vector<uint32_t>().swap(g->local);
    std::vector<QuickGroupKey>().swap(g->keys);
}
