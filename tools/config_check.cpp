// config-check: reads a configuration file as the loader does and prints
// what was stored: the global settings, every database definition with its
// ldbm settings and index configuration, the attribute syntaxes and the
// object classes. Messages go to the trace file, as in a load.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "config/access.h"
#include "config/backend.h"
#include "config/config.h"
#include "config/objectclass.h"
#include "config/syntax.h"
#include "store/ldbm_config.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/lock.h"
#include "support/std_descriptors.h"
#include "support/trace.h"

#define DEFAULT_TRACE_FILE "config-check.trc"

// Ends the process with status 1 and never returns, so main uses argv[optind] after its checks
// without a further test.
static void usage(const char *program)
{
    fprintf(stderr, "usage: %s [-d debuglevel] [-t tracefile] configfile\n", program);
    exit(1);
}

// Passing null to printf for %s is undefined, so strings that may be unset go through here. A
// caller that adds its own quotes prints "(none)" inside them.
static const char *text_or_none(const char *s)
{
    return s != nullptr ? s : "(none)";
}

// The list ends at a null pointer. A null list prints like an empty one: the label and nothing
// after it.
static void print_list(const char *label, StrArray list)
{
    printf("  %s:", label);
    for (char **p = list; p != nullptr && *p != nullptr; p++)
        printf(" \"%s\"", *p);
    printf("\n");
}

static int count_rules(const AccessRule *rule)
{
    int n = 0;
    for (; rule != nullptr; rule = rule->next)
        n++;
    return n;
}

// Collects every item of a tree (visiting in pre-order, matching nothing).
static int collect_item(const void *key, const void *item)
{
    ((std::vector<const void *> *)key)->push_back(item);
    // Nonzero reads as "no match", so the search goes on to the next item instead of stopping at
    // this one.
    return 1;
}

// The vector itself travels as the search key, which is how collect_item gets at it. The result
// holds pointers to the tree's own items, not copies, in an order that follows the tree's shape;
// callers sort before printing.
static std::vector<const void *> tree_items(TreeNode *root)
{
    std::vector<const void *> items;
    tree_find_linear(root, &items, collect_item);
    return items;
}

static void print_index_config(LdbmInfo *li)
{
    std::vector<const void *> items = tree_items(li->index_config);
    std::vector<const IndexSpec *> specs;
    for (const void *item : items)
        specs.push_back((const IndexSpec *)item);
    // Sorting by name, ignoring case as strcasecmp does, keeps the output independent of the
    // tree's shape, so two runs can be compared line by line.
    std::sort(specs.begin(), specs.end(), [](const IndexSpec *a, const IndexSpec *b) {
        return strcasecmp(a->name, b->name) < 0;
    });
    for (const IndexSpec *s : specs)
        printf("  index \"%s\" mask %d syntax %d\n", s->name, s->mask, s->syntax);
}

static void print_backend(int number, Backend *be)
{
    printf("database %d type \"%s\"\n", number, text_or_none(be->type_name));
    print_list("suffixes", be->suffixes);
    printf("  rootdn \"%s\"\n", text_or_none(be->root_dn));
    // The password is a secret: say only whether one is set.
    printf("  rootpw %s\n", be->root_password != nullptr ? "(set)" : "(none)");
    printf("  readonly %d sizelimit %d timelimit %d lastmod %d client %d\n", be->read_only,
           be->size_limit, be->time_limit, be->lastmod, be->client);
    printf("  defaultaccess %d access rules %d\n", be->default_access, count_rules(be->access_rules));
    print_list("replicas", be->replicas);
    printf("  replogfile \"%s\" updatedn \"%s\"\n", text_or_none(be->replication_log),
           text_or_none(be->update_dn));
    // Nothing here tests the type before the cast: it relies on main registering ldbm and no other
    // type. Without private data the output for this database ends here.
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    if (li == nullptr)
        return;
    // The mode is printed in octal behind a literal 0, so a stored 384 appears as 0600.
    printf("  directory \"%s\" mode 0%o cachesize %d dbcachesize %d\n", li->directory,
           (unsigned)li->mode, li->cache.maximum, li->dbcachesize);
    print_index_config(li);
}

static void print_globals(void)
{
    printf("sizelimit %d timelimit %d defaultaccess %d access rules %d\n", global_size_limit,
           global_time_limit, global_default_access, count_rules(global_access_rules));
    printf("loglevel %d schemacheck %d lastmod %d sockets %d PoolThread %d port %d\n", log_level,
           schema_check, global_lastmod, max_sockets, pool_threads, port);
    printf("srvtab \"%s\" replogfile \"%s\"\n", srvtab_path, text_or_none(global_replication_log));
    printf("PathAttributs \"%s\" PathObjectclass \"%s\"\n", text_or_none(attributes_path),
           text_or_none(object_classes_path));
    // The stored referral begins with the label "Referral:" and a newline. Skipping those 10
    // characters keeps the output on one line; the prefix is not compared, so a change to how it
    // is stored must be made here too.
    if (default_referral != nullptr)
        printf("referral \"%s\"\n", default_referral + strlen("Referral:\n"));
}

static void print_syntaxes(void)
{
    std::vector<const void *> items = tree_items(syntax_table);
    std::vector<const AttributeSyntax *> decls;
    for (const void *item : items)
        decls.push_back((const AttributeSyntax *)item);
    // Sorted by the first name alone, so each declaration must have at least one.
    std::sort(decls.begin(), decls.end(), [](const AttributeSyntax *a, const AttributeSyntax *b) {
        return strcasecmp(a->names[0], b->names[0]) < 0;
    });
    for (const AttributeSyntax *d : decls) {
        printf("attribute");
        for (char **n = d->names; *n != nullptr; n++)
            printf(" %s", *n);
        printf(" syntax %d\n", d->syntax);
    }
}

static void print_object_classes(void)
{
    // Unlike the indexes and syntaxes, the classes are printed in the order of their linked list,
    // unsorted.
    for (ObjectClass *oc = object_classes; oc != nullptr; oc = oc->next) {
        printf("objectclass \"%s\"\n", oc->name);
        print_list("requires", oc->required);
        print_list("allows", oc->allowed);
    }
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    alloc_failure_exit_install();
    ldbm_type_register();
    const char *trace_file = DEFAULT_TRACE_FILE;
    int c;
    // getopt returns '?' for an unknown option or a missing argument, which lands in the default
    // case. When an option is repeated, the last one counts.
    while ((c = getopt(argc, argv, "d:t:")) != -1) {
        switch (c) {
        case 'd': debug_level = atoi(optarg); break;
        case 't': trace_file = optarg; break;
        default: usage(argv[0]);
        }
    }
    // Exactly one operand must remain: for "config-check -d 1 file" argc is 4 and optind 3, which
    // passes; no file or two files end in usage.
    if (optind != argc - 1)
        usage(argv[0]);

    trace_init(trace_file);
    fatal_program = "config-check";
    global_locks_create();
    Backend *current = nullptr;
    // No database is current at the start. What was read is then printed from the global variables
    // and tables, not from current.
    config_read_file(argv[optind], &current);

    print_globals();
    for (int i = 0; i < backend_count; i++)
        print_backend(i + 1, backend_table[i]);
    print_syntaxes();
    print_object_classes();
    return 0;
}
