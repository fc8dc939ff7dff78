// The order of a rebuild's gathering. A file is written by one thread once
// every key of its type is gathered, so the types are gathered one at a
// time, those whose files take longest to write first: the writing of each
// runs while the next ones gather, and the last, the cheapest, is all that
// is left to write at the end. What a file costs to write is guessed from
// the walk: its lists are about as many as the distinct values of its type
// (counted by a small sketch of their hashes, as the walkers meet them),
// each costing a put and the bytes of its key.
#include "tools/index/index_tool.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "quick/load.h"

enum {
    SKETCH_BITS = 10,             // log2 of SKETCH_REGISTERS
};

void value_sketch_add(ValueSketch *s, const char *value, size_t length)
{
    uint64_t h = std::hash<std::string_view>()(std::string_view(value, length));
    uint32_t reg = (uint32_t)(h >> (64 - SKETCH_BITS));
    // the rank of the first one bit of the rest, from 1
    uint64_t rest = h << SKETCH_BITS | (uint64_t)1 << (SKETCH_BITS - 1);
    uint8_t rank = (uint8_t)(__builtin_clzll(rest) + 1);
    if (rank > s->reg[reg])
        s->reg[reg] = rank;
    s->values++;
    s->bytes += length;
}

void value_sketch_merge(ValueSketch *into, const ValueSketch *from)
{
    for (int i = 0; i < SKETCH_REGISTERS; i++)
        into->reg[i] = std::max(into->reg[i], from->reg[i]);
    into->values += from->values;
    into->bytes += from->bytes;
}

double value_sketch_distinct(const ValueSketch *s)
{
    const double m = SKETCH_REGISTERS;
    double sum = 0;
    int zeros = 0;
    for (int i = 0; i < SKETCH_REGISTERS; i++) {
        sum += std::ldexp(1.0, -(int)s->reg[i]);
        zeros += s->reg[i] == 0;
    }
    double estimate = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // few values: the registers left empty count them better
    if (estimate <= 2.5 * m && zeros > 0)
        estimate = m * std::log(m / zeros);
    return std::min(estimate, (double)s->values);
}

double value_sketch_write_cost(const ValueSketch *s)
{
    if (s->values == 0)
        return 0;
    double length = (double)s->bytes / (double)s->values;
    return value_sketch_distinct(s) * ((double)QUICK_PUT_BYTES + length);
}

std::vector<std::vector<uint32_t>> gather_rounds(const std::vector<double> &cost)
{
    std::vector<uint32_t> names;
    for (uint32_t n = 0; n < cost.size(); n++)
        if (cost[n] > 0)
            names.push_back(n);
    std::stable_sort(names.begin(), names.end(),
                     [&](uint32_t a, uint32_t b) { return cost[a] > cost[b]; });
    std::vector<std::vector<uint32_t>> rounds;
    for (uint32_t n : names)
        rounds.push_back({n});
    return rounds;
}
