/*
 * Keeps an ordered red-black tree of untyped key and value words under a per-tree comparator, plus
 * stock comparators and a fixed-size node allocator. Insert descends with the comparator, sending
 * equal keys right, then repairs colors by recoloring and rotating upward from the new red node.
 * Removal unlinks the node, relinking its in-order successor into its place when it has two
 * children, and repairs a lost black in removeFixup. Lookups start from lowerBound, and next/prev
 * climb parent links, so rotations must keep every parent pointer correct. Nodes and self-made
 * headers come from the tree's allocator.
 */
#include "core/brtree.h"

#include <string.h>
#include <strings.h>

#include "core/voobj.h"

int brcmp__ptr(const void *a, const void *b)
{
    // Comparing as uintptr_t orders any two addresses, not only addresses within one object.
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int brcmp__int64(const void *a, const void *b)
{
    // Explicit comparisons rather than x - y keep the sign right where the difference would
    // overflow, e.g. INT64_MIN against 1.
    int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int brcmp__id16(const void *a, const void *b)
{
    // memcpy into local words reads ids that need not be 4-byte aligned; word values follow host
    // byte order, so the same 16 bytes can sort differently on hosts of different endianness.
    uint32_t x[4], y[4];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    for (int i = 0; i < 4; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    /* Equal ids answer 0 so that find and the hash table can match them. */
    return 0;
}

int brcmp__str(const void *a, const void *b)
{
    // strcmp's sign is folded to -1, 0 or 1 so results can be compared for equality.
    int c = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int brcmp__strcase(const void *a, const void *b)
{
    return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int brtree__init(brtree_s *tree, brcmp_fn compare, brallocator_s *allocator)
{
    if (!tree)
        return BRERR_FAULT;
    tree->root = nullptr;
    tree->compare = compare;
    tree->count = 0;
    // A NULL allocator falls back to the default, so later alloc and free calls always go through
    // a table.
    tree->allocator = allocator ? allocator : brallocator__default();
    return 0;
}

int brtree__newWithAllocator(brtree_s **out, brcmp_fn compare, brallocator_s *allocator)
{
    if (!out)
        return BRERR_FAULT;
    *out = nullptr;
    if (!allocator)
        allocator = brallocator__default();
    // The header comes from the same allocator the nodes use, so brtree__free can give both back
    // there.
    auto *t = static_cast<brtree_s *>(allocator->alloc(allocator, sizeof(brtree_s)));
    if (!t)
        return BRERR_FAULT;
    brtree__init(t, compare, allocator);
    *out = t;
    return 0;
}

int brtree__new(brtree_s **out, brcmp_fn compare)
{
    return brtree__newWithAllocator(out, compare, nullptr);
}

static void freeSubtree(brtree_s *tree, brtree_node_s *n)
{
    /* Depth is bounded by twice the black height, so recursion stays small. */
    if (!n)
        return;
    // Both children are freed before the node whose left and right links lead to them.
    freeSubtree(tree, n->left);
    freeSubtree(tree, n->right);
    tree->allocator->free(tree->allocator, n);
}

int brtree__clear(brtree_s *tree)
{
    if (!tree)
        return BRERR_FAULT;
    freeSubtree(tree, tree->root);
    tree->root = nullptr;
    tree->count = 0;
    return 0;
}

void brtree__free(brtree_s *tree)
{
    if (!tree)
        return;
    // Nodes go back first, while the header that holds the allocator pointer is still live.
    brtree__clear(tree);
    tree->allocator->free(tree->allocator, tree);
}

int brtree__count(const brtree_s *tree) { return tree ? tree->count : 0; }

static brtree_node_s *leftmost(brtree_node_s *n)
{
    while (n && n->left)
        n = n->left;
    return n;
}

static brtree_node_s *rightmost(brtree_node_s *n)
{
    while (n && n->right)
        n = n->right;
    return n;
}

brtree_node_s *brtree__first(const brtree_s *tree) { return tree ? leftmost(tree->root) : nullptr; }
brtree_node_s *brtree__last(const brtree_s *tree) { return tree ? rightmost(tree->root) : nullptr; }

brtree_node_s *brtree__next(const brtree_node_s *node)
{
    if (!node)
        return nullptr;
    // With a right subtree the successor is its smallest node; otherwise climb until arriving from
    // a left child. From the largest node the climb passes the root and answers NULL.
    if (node->right)
        return leftmost(node->right);
    const brtree_node_s *n = node;
    brtree_node_s *p = n->parent;
    while (p && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

brtree_node_s *brtree__prev(const brtree_node_s *node)
{
    if (!node)
        return nullptr;
    // Mirror of next: the largest node of the left subtree, or the first ancestor reached from a
    // right child.
    if (node->left)
        return rightmost(node->left);
    const brtree_node_s *n = node;
    brtree_node_s *p = n->parent;
    while (p && n == p->left) {
        n = p;
        p = p->parent;
    }
    return p;
}

brtree_node_s *brtree__lowerBound(const brtree_s *tree, const void *key)
{
    if (!tree)
        return nullptr;
    brtree_node_s *best = nullptr;
    brtree_node_s *n = tree->root;
    while (n) {
        // A key less than the target sends the search right; any other node is a candidate and the
        // search goes left for an earlier one. With keys 1, 3, 3, 5 and target 3 it answers the
        // first 3; with target 6 it answers NULL.
        if (tree->compare(n->key, key) < 0) {
            n = n->right;
        } else {
            best = n;
            n = n->left;
        }
    }
    return best;
}

brtree_node_s *brtree__find(const brtree_s *tree, const void *key)
{
    brtree_node_s *n = brtree__lowerBound(tree, key);
    // lowerBound's node is never less than the key, so only equality remains to check.
    if (n && tree->compare(n->key, key) == 0)
        return n;
    return nullptr;
}

brtree_node_s *brtree__findNode(const brtree_s *tree, const void *key, const void *value)
{
    // Equal keys sit next to each other in order, so the scan stops at the first greater key;
    // values match by pointer identity.
    for (brtree_node_s *n = brtree__lowerBound(tree, key);
         n && tree->compare(n->key, key) == 0; n = brtree__next(n)) {
        if (n->value == value)
            return n;
    }
    return nullptr;
}

static inline int isRed(const brtree_node_s *n) { return n && n->red; }

static void replaceChild(brtree_s *t, brtree_node_s *parent, brtree_node_s *old,
                          brtree_node_s *repl)
{
    // A NULL parent means old was the root.
    if (!parent)
        t->root = repl;
    else if (parent->left == old)
        parent->left = repl;
    else
        parent->right = repl;
}

// x's right child y takes x's place and x becomes y's left child, y's old left subtree moving
// under x; in-order sequence is unchanged.
static void rotateLeft(brtree_s *t, brtree_node_s *x)
{
    brtree_node_s *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    replaceChild(t, x->parent, x, y);
    y->left = x;
    x->parent = y;
}

static void rotateRight(brtree_s *t, brtree_node_s *x)
{
    brtree_node_s *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    replaceChild(t, x->parent, x, y);
    y->right = x;
    x->parent = y;
}

brtree_node_s *brtree__insert(brtree_s *tree, void *key, void *value)
{
    if (!tree)
        return nullptr;
    auto *z = static_cast<brtree_node_s *>(
        tree->allocator->alloc(tree->allocator, sizeof(brtree_node_s)));
    if (!z)
        return nullptr;
    z->key = key;
    z->value = value;
    z->left = z->right = nullptr;
    // A new node starts red, so no black height changes; only a red parent breaks a rule, and the
    // loop below handles that.
    z->red = 1;

    brtree_node_s *parent = nullptr;
    brtree_node_s **link = &tree->root;
    while (*link) {
        parent = *link;
        // Anything not less goes right, so an equal key lands after existing equal ones.
        link = tree->compare(key, parent->key) < 0 ? &parent->left : &parent->right;
    }
    z->parent = parent;
    *link = z;
    tree->count++;
    // z climbs during repair, so the new node is saved for the return value.
    brtree_node_s *inserted = z;

    while (isRed(z->parent)) {
        brtree_node_s *p = z->parent;
        brtree_node_s *g = p->parent; /* exists: a red node is never the root */
        if (p == g->left) {
            brtree_node_s *u = g->right;
            // Red uncle: parent and uncle turn black and the grandparent red, keeping black
            // heights and moving a possible red-red pair two levels up.
            if (isRed(u)) {
                p->red = 0;
                u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            // An inner child is first rotated to the outer position so the single rotation at g
            // finishes the case.
            if (z == p->right) {
                rotateLeft(tree, p);
                z = p;
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rotateRight(tree, g);
        } else {
            brtree_node_s *u = g->left;
            if (isRed(u)) {
                p->red = 0;
                u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            if (z == p->left) {
                rotateRight(tree, p);
                z = p;
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rotateLeft(tree, g);
        }
    }
    // A red root left by the recolor case turns black, adding one black to every path equally.
    tree->root->red = 0;
    return inserted;
}

/* Puts `repl` (may be NULL) where `old` hangs. */
static void transplant(brtree_s *t, brtree_node_s *old, brtree_node_s *repl)
{
    // Only the parent side is relinked; old's own child links are left to the caller.
    replaceChild(t, old->parent, old, repl);
    if (repl)
        repl->parent = old->parent;
}

static void removeFixup(brtree_s *t, brtree_node_s *x, brtree_node_s *xp)
{
    // x carries an extra black; xp is passed apart because x may be NULL and have no parent to
    // read. A red x simply turns black below.
    while (x != t->root && !isRed(x)) {
        if (x == xp->left) {
            brtree_node_s *w = xp->right;
            // Red sibling: rotate at xp so the new sibling is black, reducing to the cases below.
            if (isRed(w)) {
                w->red = 0;
                xp->red = 1;
                rotateLeft(t, xp);
                w = xp->right;
            }
            // Both nephews black: the sibling turns red, taking one black off its side, and the
            // extra black moves up to xp.
            if (!isRed(w->left) && !isRed(w->right)) {
                w->red = 1;
                x = xp;
                xp = x->parent;
            } else {
                // Near nephew red, far one black: rotate at w so the far nephew becomes red.
                if (!isRed(w->right)) {
                    w->left->red = 0;
                    w->red = 1;
                    rotateRight(t, w);
                    w = xp->right;
                }
                // Far nephew red: this rotation and recoloring give x's side its missing black; x
                // set to root ends the repair.
                w->red = xp->red;
                xp->red = 0;
                w->right->red = 0;
                rotateLeft(t, xp);
                x = t->root;
                break;
            }
        } else {
            brtree_node_s *w = xp->left;
            if (isRed(w)) {
                w->red = 0;
                xp->red = 1;
                rotateRight(t, xp);
                w = xp->left;
            }
            if (!isRed(w->left) && !isRed(w->right)) {
                w->red = 1;
                x = xp;
                xp = x->parent;
            } else {
                if (!isRed(w->left)) {
                    w->right->red = 0;
                    w->red = 1;
                    rotateLeft(t, w);
                    w = xp->left;
                }
                w->red = xp->red;
                xp->red = 0;
                w->left->red = 0;
                rotateRight(t, xp);
                x = t->root;
                break;
            }
        }
    }
    if (x)
        x->red = 0;
}

int brtree__removeNode(brtree_s *tree, brtree_node_s *z)
{
    if (!tree || !z)
        return BRERR_INVAL;
    brtree_node_s *x, *xp;
    // The color that leaves the tree's shape decides repair: losing a black node shortens one
    // path's black count.
    int removed_red = z->red;
    if (!z->left) {
        x = z->right;
        xp = z->parent;
        transplant(tree, z, z->right);
    } else if (!z->right) {
        x = z->left;
        xp = z->parent;
        transplant(tree, z, z->left);
    } else {
        /* Relink the successor into z's place instead of copying its key, so
         * outside pointers to the successor stay valid. */
        brtree_node_s *y = leftmost(z->right);
        // y leaves its old spot, so its color is the one lost; y then takes z's color, keeping z's
        // spot unchanged.
        removed_red = y->red;
        x = y->right;
        // When y is z's right child, x stays under y, so y is x's parent after the move.
        if (y->parent == z) {
            xp = y;
        } else {
            xp = y->parent;
            // The successor has no left child, so its right subtree takes its place.
            transplant(tree, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->red = z->red;
    }
    // Removing a red node changes no black height, so no repair is needed.
    if (!removed_red)
        removeFixup(tree, x, xp);
    tree->count--;
    tree->allocator->free(tree->allocator, z);
    return 0;
}

int brtree__remove(brtree_s *tree, const void *key, const void *value)
{
    brtree_node_s *n = brtree__findNode(tree, key, value);
    if (!n)
        return BRERR_NOENT;
    return brtree__removeNode(tree, n);
}

int brtree__walkFrom(brtree_s *tree, brtree_node_s *from, int direction, brtree_walk_fn fn,
                     void *user)
{
    if (!tree || !fn)
        return BRERR_INVAL;
    brtree_node_s *n = from;
    while (n) {
        // The following node is read before the callback, so the callback may remove n; that
        // following node must still be in the tree when the callback returns.
        brtree_node_s *following =
            direction == BRTREE_DESCENDING ? brtree__prev(n) : brtree__next(n);
        int rc = fn(tree, n, user);
        if (rc)
            return rc;
        n = following;
    }
    return 0;
}

int brtree__walk(brtree_s *tree, int direction, brtree_walk_fn fn, void *user)
{
    if (!tree)
        return BRERR_INVAL;
    brtree_node_s *start =
        direction == BRTREE_DESCENDING ? brtree__last(tree) : brtree__first(tree);
    return brtree__walkFrom(tree, start, direction, fn, user);
}

static void *poolAlloc(brallocator_s *table, uintptr_t size)
{
    // Each slot holds exactly one node, so larger requests are refused.
    if (size > sizeof(brtree_node_s))
        return nullptr;
    auto *n = reinterpret_cast<brtree_node_s *>(table->context);
    if (!n)
        return nullptr;
    // Pop: the head's parent slot links to the next free node.
    table->context = reinterpret_cast<uintptr_t>(n->parent);
    return n;
}

static void poolFree(brallocator_s *table, void *node)
{
    if (!node)
        return;
    auto *n = static_cast<brtree_node_s *>(node);
    // Push: the freed node's parent slot links to the old head, which the tree overwrites on the
    // next insert.
    n->parent = reinterpret_cast<brtree_node_s *>(table->context);
    table->context = reinterpret_cast<uintptr_t>(n);
}

int brallocator__initPool(brallocator_s *table, brtree_node_s *nodes, int count)
{
    if (!table || (!nodes && count > 0) || count < 0)
        return BRERR_INVAL;
    table->alloc = poolAlloc;
    table->free = poolFree;
    table->context = 0;
    // Pushing from the last index down leaves nodes[0] at the head; with count 3, alloc yields
    // nodes[0], nodes[1], nodes[2], then NULL.
    for (int i = count - 1; i >= 0; i--) {
        memset(&nodes[i], 0, sizeof nodes[i]);
        poolFree(table, &nodes[i]);
    }
    return 0;
}
