// Balanced tree: random insert/delete against a model with the balance
// values and height checked after every step, the rotation cases, and the
// callback contracts of the other operations.
#include "support/avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const int MIRROR = 10;  // key k of a case becomes MIRROR - k in its mirror

int keys[1000];

void *item_of(int k) {
    keys[k] = k;
    return &keys[k];
}

int key_of(const void *item) { return *(const int *)item; }

int compare_ints(const void *key, const void *item) {
    return key_of(key) < key_of(item) ? -1 : key_of(key) > key_of(item) ? 1 : 0;
}

// Returns the height; fails the test on a wrong balance value or order.
int check_node(const TreeNode *n, std::vector<int> &in_order) {
    if (n == nullptr)
        return 0;
    int left = check_node(n->left, in_order);
    in_order.push_back(key_of(n->item));
    int right = check_node(n->right, in_order);
    EXPECT_EQ(n->balance, right - left);
    EXPECT_LE(std::abs(right - left), 1);
    return 1 + std::max(left, right);
}

const char *balance_mark(int b) { return b < 0 ? "-" : b > 0 ? "+" : "="; }

// Pre-order of keys with balance marks: it fixes the shape of a search tree.
void pre_order(const TreeNode *n, std::string &out) {
    if (n == nullptr)
        return;
    out += (out.empty() ? "" : " ") + std::to_string(key_of(n->item)) + balance_mark(n->balance);
    pre_order(n->left, out);
    pre_order(n->right, out);
}

// The same text for the mirror image of a tree built from mirrored keys.
void mirrored_pre_order(const TreeNode *n, std::string &out) {
    if (n == nullptr)
        return;
    out += (out.empty() ? "" : " ") + std::to_string(MIRROR - key_of(n->item)) +
           balance_mark(-n->balance);
    mirrored_pre_order(n->right, out);
    mirrored_pre_order(n->left, out);
}

TEST(Tree, RandomSequencesMatchASetModel) {
    std::mt19937 random(12345);
    for (int k = 0; k < 1000; k++)
        keys[k] = k;
    for (int round = 0; round < 10; round++) {
        TreeNode *root = nullptr;
        std::set<int> model;
        int range = round < 5 ? 40 : 1000;
        for (int step = 0; step < 2000; step++) {
            int k = (int)(random() % range);
            if (random() % 3 != 0) {
                int result = tree_insert(&root, item_of(k), compare_ints, tree_dup_refuse);
                EXPECT_EQ(result, model.count(k) ? -1 : 0);
                model.insert(k);
            } else {
                void *removed = tree_delete(&root, &keys[k], compare_ints);
                EXPECT_EQ(removed, model.count(k) ? &keys[k] : nullptr);
                model.erase(k);
            }
            std::vector<int> in_order;
            int height = check_node(root, in_order);
            ASSERT_EQ(in_order, std::vector<int>(model.begin(), model.end())) << step;
            // AVL bound: height < 1.4405 log2(n + 2).
            EXPECT_LT(height, 1.4405 * std::log2(model.size() + 2.0));
            int probe = (int)(random() % range);
            keys[probe] = probe;
            EXPECT_EQ(tree_find(root, &keys[probe], compare_ints) != nullptr, model.count(probe) == 1);
        }
        EXPECT_EQ(tree_free(root, nullptr), (int)model.size());
    }
}

struct ShapeCase {
    std::vector<int> inserts;
    int deleted;  // 0: none
    std::string shape;
    bool symmetric;  // the mirrored case gives the mirrored shape
};

TEST(Tree, RotationCasesOnBothSides) {
    const ShapeCase cases[] = {
        // insertion: single and double rotations, G's three balances
        {{1, 2, 3}, 0, "2= 1= 3=", true},
        {{3, 1, 2}, 0, "2= 1= 3=", true},
        {{5, 2, 8, 1, 3, 4}, 0, "3= 2- 1= 5= 4= 8=", true},
        {{5, 2, 8, 1, 4, 3}, 0, "4= 2= 1= 3= 5+ 8=", true},
        // deletion, left side shorter: sibling +1, 0, -1 (G 0, +1, -1)
        {{2, 1, 3, 4}, 1, "3= 2= 4=", true},
        {{2, 1, 4, 3, 5}, 1, "4- 2+ 3= 5=", true},
        {{2, 1, 4, 3}, 1, "3= 2= 4=", true},
        {{4, 2, 8, 1, 6, 9, 7}, 1, "6= 4- 2= 8= 7= 9=", true},
        {{4, 2, 8, 1, 6, 9, 5}, 1, "6= 4= 2= 5= 8+ 9=", true},
        // deletion of a node with two children: the successor moves up
        // (the successor, not the predecessor: no mirror image)
        {{2, 1, 3}, 2, "3- 1=", false},
        {{4, 2, 6, 1, 3, 5, 7}, 4, "5= 2= 1= 3= 6+ 7=", false},
    };
    for (const ShapeCase &c : cases) {
        for (int mirror = 0; mirror < (c.symmetric ? 2 : 1); mirror++) {
            TreeNode *root = nullptr;
            for (int k : c.inserts)
                ASSERT_EQ(tree_insert(&root, item_of(mirror ? MIRROR - k : k), compare_ints,
                                      tree_dup_refuse), 0);
            if (c.deleted != 0) {
                int k = mirror ? MIRROR - c.deleted : c.deleted;
                keys[k] = k;
                EXPECT_EQ(tree_delete(&root, &keys[k], compare_ints), &keys[k]);
            }
            std::string shape;
            if (mirror)
                mirrored_pre_order(root, shape);
            else
                pre_order(root, shape);
            EXPECT_EQ(shape, c.shape) << (mirror ? "mirrored " : "") << c.shape;
            std::vector<int> in_order;
            check_node(root, in_order);
            tree_free(root, nullptr);
        }
    }
}

std::vector<int> seen;

int record_duplicate(void *old_item, void *new_item) {
    seen = {key_of(old_item), key_of(new_item), old_item == new_item};
    return 7;
}

int odd_item(const void *key, const void *item) {
    (void)key;
    seen.push_back(key_of(item));
    return key_of(item) % 2 == 1 ? 0 : 1;
}

int never(const void *key, const void *item) {
    (void)key;
    seen.push_back(key_of(item));
    return 1;
}

void record_release(void *item) { seen.push_back(key_of(item)); }

TEST(Tree, CallbacksAndEmptyTrees) {
    TreeNode *root = nullptr;
    int k = 5;
    EXPECT_EQ(tree_delete(&root, &k, compare_ints), nullptr);
    EXPECT_EQ(tree_find(root, &k, compare_ints), nullptr);
    EXPECT_EQ(tree_free(root, record_release), 0);

    ASSERT_EQ(tree_insert(&root, item_of(2), compare_ints, tree_dup_refuse), 0);
    EXPECT_EQ(root->balance, 0);
    EXPECT_EQ(tree_delete(&root, &keys[2], compare_ints), &keys[2]);
    EXPECT_EQ(root, nullptr);

    for (int i : {2, 1, 3})
        tree_insert(&root, item_of(i), compare_ints, tree_dup_refuse);
    int other = 1;  // equal to the item 1, a different object
    EXPECT_EQ(tree_insert(&root, &other, compare_ints, record_duplicate), 7);
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(tree_find(root, &other, compare_ints), &keys[1]);
    int absent = 9;
    EXPECT_EQ(tree_delete(&root, &absent, compare_ints), nullptr);

    seen.clear();
    EXPECT_EQ(tree_find_linear(root, nullptr, odd_item), &keys[1]);  // 1 before 3
    EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    seen.clear();
    EXPECT_EQ(tree_find_linear(root, nullptr, never), nullptr);
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));

    seen.clear();
    EXPECT_EQ(tree_free(root, record_release), 3);
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 2}));  // post-order
}

}  // namespace
