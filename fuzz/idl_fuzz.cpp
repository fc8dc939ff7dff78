// ID-list insertions in any order against a model. Byte 0 chooses the block
// limits and the id range; then each 3 bytes insert one id under one of two
// keys of an in-memory file. After every insertion, every record of the
// file has a valid form (plain, allids or indirect header with its
// continuation blocks, nothing left over), and each key's list read back is
// ascending, holds no id twice and is exactly the model's set, or allids
// once the set outgrew what its blocks can hold.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/ldbm_test_util.h"

static const char *const keys[] = {"cn", "sn"};
static const ID NEXT_ID = 0x7fffffff;

static Backend *be;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_trace();
    be = test_backend("/nonexistent");
    test_info(be)->next_free_id = NEXT_ID;
    return 0;
}

static std::string key_bytes(const char *key)
{
    return std::string(key, strlen(key) + 1);
}

static std::vector<ID> words(const std::string &record)
{
    std::vector<ID> w(record.size() / 4);
    memcpy(w.data(), record.data(), w.size() * 4);
    return w;
}

// A stored plain block: its ids.
static std::vector<ID> plain_ids(const std::string &record, int maxids)
{
    std::vector<ID> w = words(record);
    FUZZ_CHECK(record.size() % 4 == 0 && w.size() >= 3);
    ID max = w[0], count = w[1];
    FUZZ_CHECK(max >= 1 && max <= (ID)maxids && record.size() == 8 + 4 * (size_t)max);
    FUZZ_CHECK(count >= 1 && count <= max);
    for (ID i = 1; i < count; i++)
        FUZZ_CHECK(w[2 + i - 1] < w[2 + i]);
    for (ID i = count; i < max; i++)
        FUZZ_CHECK(w[2 + i] == 0);
    return std::vector<ID>(w.begin() + 2, w.begin() + 2 + count);
}

// Checks the records of one key; returns 1 when it is allids, else fills ids.
static int check_key(const std::map<std::string, std::string> &records, const char *key,
                     int maxids, int maxindirect, std::set<std::string> *used,
                     std::vector<ID> *ids)
{
    auto it = records.find(key_bytes(key));
    if (it == records.end())
        return 0;
    used->insert(it->first);
    std::vector<ID> w = words(it->second);
    FUZZ_CHECK(it->second.size() % 4 == 0 && w.size() >= 2);
    if (w[0] == 0) {
        FUZZ_CHECK(it->second.size() == 8);
        return 1;
    }
    if (w[1] != 0) {
        *ids = plain_ids(it->second, maxids);
        return 0;
    }
    ID max = w[0];
    FUZZ_CHECK(it->second.size() == 8 + 4 * (size_t)max);
    FUZZ_CHECK(max >= 3 && max - 1 <= (ID)maxindirect);
    FUZZ_CHECK(w[2 + max - 1] == NOID);
    for (ID i = 0; i + 1 < max; i++) {
        ID first = w[2 + i];
        FUZZ_CHECK(i == 0 || w[2 + i - 1] < first);
        char cont[64];
        int size = idl_cont_key(cont, key, first);
        std::string ck(cont, size);
        auto c = records.find(ck);
        FUZZ_CHECK(c != records.end());
        used->insert(ck);
        std::vector<ID> block = plain_ids(c->second, maxids);
        FUZZ_CHECK(block[0] == first);
        FUZZ_CHECK(ids->empty() || ids->back() < block[0]);
        ids->insert(ids->end(), block.begin(), block.end());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int limits[] = {1, 2, 3, 4, 5, 8, 16, LDBM_MAXIDS};
    static const ID ranges[] = {8, 40, 300, 5000, 70000, 1u << 24, 0xfffffffe, 3};
    CachedDb place;
    fake_place(&place);
    place.maxids = limits[data[0] & 7];
    place.maxindirect = 1 + ((data[0] >> 3) & 3);
    ID range = ranges[(data[0] >> 5) & 7];
    std::map<std::string, std::set<ID>> model;
    std::map<std::string, bool> allids;
    FakeFile *file = fake_of(place.handle);

    for (size_t at = 1; at + 3 <= size; at += 3) {
        const char *key = keys[data[at] >> 7];
        uint32_t raw = ((uint32_t)(data[at] & 0x7f) << 16) | (uint32_t)data[at + 1] << 8 |
                       data[at + 2];
        if (range > 0xffffff)
            raw = raw * 2654435761u;
        ID id = 1 + raw % range;
        FUZZ_CHECK(insert_key(be, &place, key, (int)strlen(key) + 1, id) == 0);
        model[key].insert(id);

        std::set<std::string> used;
        for (const char *k : keys) {
            std::vector<ID> ids;
            int all = check_key(file->records, k, place.maxids, place.maxindirect, &used, &ids);
            if (allids[k])
                FUZZ_CHECK(all);
            allids[k] = all;
            if (all) {
                // Nothing short of more ids than the blocks can hold turns a list into allids.
                FUZZ_CHECK(model[k].size() > (size_t)place.maxids);
            } else {
                FUZZ_CHECK(std::set<ID>(ids.begin(), ids.end()) == model[k]);
                FUZZ_CHECK(ids.size() == model[k].size());
            }
            IdList *l = idl_fetch(be, &place, k, (int)strlen(k) + 1);
            if (model[k].empty()) {
                FUZZ_CHECK(l == nullptr);
            } else if (all) {
                FUZZ_CHECK(l != nullptr && idl_is_allids(l) && l->count == NEXT_ID);
            } else {
                FUZZ_CHECK(l != nullptr && !idl_is_allids(l) && l->count == ids.size());
                FUZZ_CHECK(std::vector<ID>(l->ids, l->ids + l->count) == ids);
            }
            idl_release(l);
        }
        FUZZ_CHECK(used.size() == file->records.size());
    }
    ldbm_file_close(place.handle);
    mutex_destroy(&place.lock);
    return 0;
}
