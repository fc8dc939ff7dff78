// Height-balanced (AVL) binary search tree of caller-owned items, ordered by
// a caller-supplied comparison; used as an ordered set or map.
#pragma once

typedef struct TreeNode {
    void *item;              // the caller's; never copied or freed here
    signed char balance;     // height(right) - height(left): -1, 0 or +1
    struct TreeNode *left;
    struct TreeNode *right;
} TreeNode;

// <0: key sorts before item (go left); 0: match; >0: go right.
typedef int (*TreeCompare)(const void *key, const void *item);
// Called with the item already present and the new one; result passed on.
typedef int (*TreeDuplicate)(void *old_item, void *new_item);
// 0 when item matches key.
typedef int (*TreePredicate)(const void *key, const void *item);
typedef void (*TreeRelease)(void *item);

/* API */
// 0 added, -1 no memory, else the duplicate callback's result (unchanged).
int tree_insert(TreeNode **root, void *item, TreeCompare compare, TreeDuplicate duplicate);
// The item removed (not freed), or null when nothing matches.
void *tree_delete(TreeNode **root, const void *key, TreeCompare compare);
// The matching item or null.
void *tree_find(TreeNode *root, const void *key, TreeCompare compare);
// First item in pre-order for which predicate gives 0, or null.
void *tree_find_linear(TreeNode *root, const void *key, TreePredicate predicate);
// Frees every node in post-order, releasing items when release is set;
// returns the node count. The caller's root pointer is left as it was.
int tree_free(TreeNode *root, TreeRelease release);
// Duplicate callback that always refuses: -1.
int tree_dup_refuse(void *old_item, void *new_item);
