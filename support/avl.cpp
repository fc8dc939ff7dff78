// AVL tree. Insert and delete are recursive over one root-to-leaf path;
// each level reports whether its subtree changed height, and the node's
// balance and rotations follow from that report.
#include "support/avl.h"

#include <stdlib.h>

#include "support/fatal.h"
#include "support/trace.h"

// A node's balance is the height of its right subtree minus that of its left. A change that would
// make it -2 or 2 is never stored; the node is rotated instead.
enum { LEFT_HEAVY = -1, BALANCED = 0, RIGHT_HEAVY = 1 };

// With consistent balances the missing-node checks never fire.
static void rotate_right(TreeNode **link) {
    // The link is the root variable or the parent's child field, so storing through it hangs the
    // new top in place. Balances are left to the caller, which knows the heights.
    TreeNode *p = *link;
    TreeNode *l = p != nullptr ? p->left : nullptr;
    if (p == nullptr || l == nullptr) {
        trace_message("RR error\n");
        fatal_exit("RR error");
    }
    // Items between l and p sit in l's right subtree. They must move to p before l->right is
    // overwritten, or they would be lost.
    p->left = l->right;
    l->right = p;
    *link = l;
}

// Mirror image of rotate_right: the right child becomes the top and hands its left subtree to the
// old top.
static void rotate_left(TreeNode **link) {
    TreeNode *p = *link;
    TreeNode *r = p != nullptr ? p->right : nullptr;
    if (p == nullptr || r == nullptr) {
        trace_message("RL error\n");
        fatal_exit("RL error");
    }
    p->right = r->left;
    r->left = p;
    *link = r;
}

// Left subtree of *link grew and the node was already left-heavy.
static void fix_left_growth(TreeNode **link) {
    TreeNode *node = *link;
    TreeNode *l = node->left;
    // The growth is on the outer side, so one rotation is enough. Inserting 3, 2, 1 gets here with
    // node 3 and l 2; 2 becomes the top with 1 and 3 below it.
    if (l->balance == LEFT_HEAVY) {
        rotate_right(link);
        node->balance = BALANCED;
        l->balance = BALANCED;
        return;
    }
    // The growth is on the inner side, so l is right-heavy and g exists. Inserting 3, 1, 2 gives l
    // 1 and g 2: the first rotation puts 2 above 1, the second puts 2 above 3.
    TreeNode *g = l->right;
    int old = g != nullptr ? (int)g->balance : (int)BALANCED;
    rotate_left(&node->left);
    rotate_right(link);
    // The two subtrees of g are shared out, the left one to l and the right one to node. If g was
    // left-heavy, node receives the shorter one and ends right-heavy; if g was right-heavy, l ends
    // left-heavy.
    node->balance = old == LEFT_HEAVY ? RIGHT_HEAVY : BALANCED;
    l->balance = old == RIGHT_HEAVY ? LEFT_HEAVY : BALANCED;
    g->balance = BALANCED;
}

// Mirror of fix_left_growth, for a node that was already right-heavy.
static void fix_right_growth(TreeNode **link) {
    TreeNode *node = *link;
    TreeNode *r = node->right;
    if (r->balance == RIGHT_HEAVY) {
        rotate_left(link);
        node->balance = BALANCED;
        r->balance = BALANCED;
        return;
    }
    TreeNode *g = r->left;
    int old = g != nullptr ? (int)g->balance : (int)BALANCED;
    rotate_right(&node->right);
    rotate_left(link);
    node->balance = old == RIGHT_HEAVY ? LEFT_HEAVY : BALANCED;
    r->balance = old == LEFT_HEAVY ? RIGHT_HEAVY : BALANCED;
    g->balance = BALANCED;
}

// Works on the link, so an empty slot can be filled and a rotated subtree hung back in place.
// Every path sets *grew, since the level above adjusts its balance by it.
static int insert_at(TreeNode **link, void *item, TreeCompare compare,
                     TreeDuplicate duplicate, int *grew) {
    TreeNode *node = *link;
    if (node == nullptr) {
        *grew = 0;
        // A failed allocation returns -1 with *grew at 0, so no balance on the way up changes and
        // the tree stays as it was.
        node = (TreeNode *)malloc(sizeof *node);
        if (node == nullptr)
            return -1;
        node->item = item;
        node->balance = BALANCED;
        node->left = nullptr;
        node->right = nullptr;
        *link = node;
        *grew = 1;
        return 0;
    }
    int order = compare(item, node->item);
    if (order == 0) {
        *grew = 0;
        // The tree keeps its shape and its stored item; what duplicate returns becomes the result
        // of the insert.
        return duplicate(node->item, item);
    }
    int sub_grew = 0;
    int result;
    if (order < 0) {
        result = insert_at(&node->left, item, compare, duplicate, &sub_grew);
        if (!sub_grew) {
            *grew = 0;
            return result;
        }
        // A right-heavy node evens out at the same height, and a balanced one gets taller and
        // passes that on. A left-heavy one is rotated back to its height before the insert, so
        // nothing above it needs changing.
        switch (node->balance) {
        case RIGHT_HEAVY: node->balance = BALANCED; *grew = 0; break;
        case BALANCED: node->balance = LEFT_HEAVY; *grew = 1; break;
        default: fix_left_growth(link); *grew = 0; break;
        }
    } else {
        result = insert_at(&node->right, item, compare, duplicate, &sub_grew);
        if (!sub_grew) {
            *grew = 0;
            return result;
        }
        switch (node->balance) {
        case LEFT_HEAVY: node->balance = BALANCED; *grew = 0; break;
        case BALANCED: node->balance = RIGHT_HEAVY; *grew = 1; break;
        default: fix_right_growth(link); *grew = 0; break;
        }
    }
    return result;
}

// Takes the address of the root because the first insert or a rotation may replace it. Growth of
// the whole tree concerns no one, so the last report is dropped.
int tree_insert(TreeNode **root, void *item, TreeCompare compare, TreeDuplicate duplicate) {
    int grew = 0;
    return insert_at(root, item, compare, duplicate, &grew);
}

// The left subtree of *link got shorter; returns whether *link did too.
static int left_shrunk(TreeNode **link) {
    TreeNode *node = *link;
    if (node->balance == LEFT_HEAVY) {
        node->balance = BALANCED;
        return 1;
    }
    if (node->balance == BALANCED) {
        node->balance = RIGHT_HEAVY;
        return 0;
    }
    TreeNode *r = node->right;
    // One rotation, and the subtree ends one level lower, which the level above must hear about.
    if (r->balance == RIGHT_HEAVY) {
        rotate_left(link);
        node->balance = BALANCED;
        r->balance = BALANCED;
        return 1;
    }
    // Arises in deletion only. Removing 1 from 2 (1, 4 (3, 5)) lifts 4 and leaves 3 under 2; the
    // height is still 3, so the climb stops here.
    if (r->balance == BALANCED) {
        rotate_left(link);
        node->balance = RIGHT_HEAVY;
        r->balance = LEFT_HEAVY;
        return 0;
    }
    // Here r is left-heavy, so g exists. Removing 1 from 2 (1, 4 (3, -)) lifts 3 above 2 and 4,
    // one level lower than before.
    TreeNode *g = r->left;
    int old = g != nullptr ? (int)g->balance : (int)BALANCED;
    rotate_right(&node->right);
    rotate_left(link);
    node->balance = old == RIGHT_HEAVY ? LEFT_HEAVY : BALANCED;
    r->balance = old == LEFT_HEAVY ? RIGHT_HEAVY : BALANCED;
    g->balance = BALANCED;
    return 1;
}

// Mirror of left_shrunk, for a right subtree that got shorter.
static int right_shrunk(TreeNode **link) {
    TreeNode *node = *link;
    if (node->balance == RIGHT_HEAVY) {
        node->balance = BALANCED;
        return 1;
    }
    if (node->balance == BALANCED) {
        node->balance = LEFT_HEAVY;
        return 0;
    }
    TreeNode *l = node->left;
    if (l->balance == LEFT_HEAVY) {
        rotate_right(link);
        node->balance = BALANCED;
        l->balance = BALANCED;
        return 1;
    }
    if (l->balance == BALANCED) {
        rotate_right(link);
        node->balance = LEFT_HEAVY;
        l->balance = RIGHT_HEAVY;
        return 0;
    }
    TreeNode *g = l->right;
    int old = g != nullptr ? (int)g->balance : (int)BALANCED;
    rotate_left(&node->left);
    rotate_right(link);
    node->balance = old == LEFT_HEAVY ? RIGHT_HEAVY : BALANCED;
    l->balance = old == RIGHT_HEAVY ? LEFT_HEAVY : BALANCED;
    g->balance = BALANCED;
    return 1;
}

// Returns the stored item, which then belongs to the caller, or null when no item matches the key.
// Only nodes are freed here.
static void *delete_at(TreeNode **link, const void *key, TreeCompare compare, int *shorter) {
    *shorter = 0;
    TreeNode *node = *link;
    if (node == nullptr)
        return nullptr;
    int order = compare(key, node->item);
    int sub_shorter = 0;
    if (order != 0) {
        int go_left = order < 0;
        void *removed = delete_at(go_left ? &node->left : &node->right, key, compare, &sub_shorter);
        if (removed != nullptr && sub_shorter)
            *shorter = go_left ? left_shrunk(link) : right_shrunk(link);
        return removed;
    }
    void *removed = node->item;
    // With at most one child, that child or null takes the node's place, and the subtree is one
    // level lower.
    if (node->left == nullptr || node->right == nullptr) {
        *link = node->left != nullptr ? node->left : node->right;
        free(node);
        *shorter = 1;
        return removed;
    }
    // Two children: the in-order successor's item moves up, and the key,
    // now in the successor's node (which has no left child), is removed there.
    TreeNode *successor = node->right;
    while (successor->left != nullptr)
        successor = successor->left;
    // The items are swapped, not just copied, so that the key still matches in the successor's
    // node. Deleting 2 from 2 (1, 4 (3, 5)) puts 3 on top and 2 below 4, where the search going
    // left finds it.
    node->item = successor->item;
    successor->item = removed;
    removed = delete_at(&node->right, key, compare, &sub_shorter);
    // The node was taken from the right subtree, so that is the side to rebalance.
    if (sub_shorter)
        *shorter = right_shrunk(link);
    return removed;
}

void *tree_delete(TreeNode **root, const void *key, TreeCompare compare) {
    int shorter = 0;
    return delete_at(root, key, compare, &shorter);
}

// Needs the same order that the inserts used; under another one it may turn the wrong way and miss
// an item.
void *tree_find(TreeNode *root, const void *key, TreeCompare compare) {
    while (root != nullptr) {
        int order = compare(key, root->item);
        if (order == 0)
            return root->item;
        root = order < 0 ? root->left : root->right;
    }
    return nullptr;
}

// For keys the tree is not ordered by: predicate gives 0 for a match, and every node may be
// visited. Of several matches, a node comes before those below it and the left side before the
// right.
void *tree_find_linear(TreeNode *root, const void *key, TreePredicate predicate) {
    if (root == nullptr)
        return nullptr;
    if (predicate(key, root->item) == 0)
        return root->item;
    void *found = tree_find_linear(root->left, key, predicate);
    return found != nullptr ? found : tree_find_linear(root->right, key, predicate);
}

// Frees both subtrees before the node that links to them and returns the number of nodes freed.
// With a null release the items stay with the caller.
int tree_free(TreeNode *root, TreeRelease release) {
    if (root == nullptr)
        return 0;
    int count = tree_free(root->left, release);
    count += tree_free(root->right, release);
    if (release != nullptr)
        release(root->item);
    free(root);
    return count + 1;
}

// For trees without duplicates: the stored item stays, and tree_insert returns -1, just as when
// memory runs out. The new item remains the caller's in both cases.
int tree_dup_refuse(void *old_item, void *new_item) {
    (void)old_item;
    (void)new_item;
    return -1;
}
